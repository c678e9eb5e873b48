// The run contexts of the sync screen. Until the sync subsystems land they only carry
// the shape the sidebar and the guidance read: no source has a phase, so nothing is
// active. They sit above the router so a run's state outlives every screen change.
import { createContext, useContext, type ReactNode } from "react";

export interface SourceRun {
  phase: string | null;
  done: number;
  total: number;
}

export interface RunsValue {
  imessage: SourceRun;
  whatsapp: SourceRun;
  gallery: SourceRun;
}

const idle: SourceRun = { phase: null, done: 0, total: 0 };
const IDLE: RunsValue = { imessage: idle, whatsapp: idle, gallery: idle };

const Ctx = createContext<RunsValue>(IDLE);

export function RunProviders({ children, value }: { children: ReactNode; value?: RunsValue }) {
  return <Ctx.Provider value={value ?? IDLE}>{children}</Ctx.Provider>;
}

export function useRuns(): RunsValue {
  return useContext(Ctx);
}

/** A phase counts as active until it is "complete" or "failed". */
export function isActivePhase(phase: string | null | undefined): boolean {
  return phase !== null && phase !== undefined && phase !== "" && phase !== "complete" && phase !== "failed";
}
