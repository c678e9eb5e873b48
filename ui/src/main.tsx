import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource/inter-tight/latin-400.css";
import "@fontsource/inter-tight/latin-500.css";
import "@fontsource/inter-tight/latin-600.css";
import "@fontsource/inter-tight/latin-700.css";
import "@fontsource/jetbrains-mono/latin-400.css";
import "@fontsource/jetbrains-mono/latin-500.css";
import "@fontsource/jetbrains-mono/latin-600.css";
import "@fontsource-variable/fraunces/opsz.css";
import "@fontsource/playfair-display/latin-400.css";
import "@fontsource/playfair-display/latin-500.css";
import "@fontsource/playfair-display/latin-600.css";
import "@fontsource/playfair-display/latin-700.css";
import "./styles/tokens.css";
import "./styles/app.css";
import { captureToken } from "./bridge";
import { App } from "./App";
import { ThemeProvider } from "./context/ThemeContext";
import { initAnalytics } from "./lib/analytics";
import { detectPlatform } from "./lib/platform";
import { dropLegacyLocalSelection } from "./lib/storage";

captureToken();
dropLegacyLocalSelection();
document.documentElement.setAttribute("data-platform", detectPlatform());
initAnalytics(import.meta.env.VITE_QM_ANALYTICS_KEY, import.meta.env.VITE_QM_ANALYTICS_HOST);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeProvider>
      <App />
    </ThemeProvider>
  </StrictMode>,
);
