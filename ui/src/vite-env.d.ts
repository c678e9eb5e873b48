/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_QM_ANALYTICS_KEY?: string;
  readonly VITE_QM_ANALYTICS_HOST?: string;
}
