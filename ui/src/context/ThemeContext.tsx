import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { getRaw, KEYS, setRaw } from "../lib/storage";

export type Theme = "light" | "dark";

/** The same rule as the index document's inline script. */
export function initialTheme(): Theme {
  const stored = getRaw("local", KEYS.theme);
  if (stored === "light" || stored === "dark") return stored;
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  } catch {
    return "light";
  }
}

interface ThemeValue {
  theme: Theme;
  toggle: () => void;
  set: (t: Theme) => void;
}

const Ctx = createContext<ThemeValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setTheme] = useState<Theme>(() => {
    const t = initialTheme();
    document.documentElement.setAttribute("data-theme", t);
    return t;
  });
  const set = useCallback((t: Theme) => {
    document.documentElement.setAttribute("data-theme", t);
    setRaw("local", KEYS.theme, t);
    setTheme(t);
  }, []);
  const toggle = useCallback(() => set(theme === "dark" ? "light" : "dark"), [set, theme]);
  const value = useMemo(() => ({ theme, toggle, set }), [theme, toggle, set]);
  return <Ctx.Provider value={value}>{children}</Ctx.Provider>;
}

export function useTheme(): ThemeValue {
  const v = useContext(Ctx);
  if (!v) throw new Error("useTheme outside ThemeProvider");
  return v;
}

export function ThemeToggle() {
  const { theme, toggle } = useTheme();
  const label = theme === "dark" ? "Switch to light mode" : "Switch to dark mode";
  return (
    <button type="button" className="icon-btn" aria-label={label} title={label} onClick={toggle}>
      {theme === "dark" ? "☀" : "☾"}
    </button>
  );
}
