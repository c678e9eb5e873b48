// Whether the coach-mark tour runs and shows a step, for the screens that make room for it.
import { createContext, useContext } from "react";

export interface TourState {
  active: boolean;
  stepShowing: boolean;
}

export const TourCtx = createContext<TourState>({ active: false, stepShowing: false });

export function useTour(): TourState {
  return useContext(TourCtx);
}
