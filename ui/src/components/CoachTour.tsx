// The coach-mark tour for an account without runs: it dims the window around the next
// control of the screen and says what it does. Also the floating help button.
import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { useBackup } from "../context/BackupContext";
import { isActivePhase, useRuns } from "../context/RunContexts";
import { TourCtx } from "../context/TourContext";
import { useUser } from "../context/UserContext";
import { trackEvent } from "../lib/analytics";
import { commands } from "../lib/commands";
import { ROUTES } from "../lib/routes";
import { CARD_WIDTH, holeOf, LAST_STEP, placeCard, stepKey, TOUR_STEPS, type Box, type TourStep } from "../lib/tour";

// "Skip tutorial" lasts for this start of the interface.
let skipped = false;
export function __resetTourForTests(): void {
  skipped = false;
}

function boxOf(el: Element): Box | null {
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return null;
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

function findTarget(target: string): HTMLElement | null {
  const el = document.querySelector<HTMLElement>(`[data-tour="${target}"]`);
  if (!el || (el as HTMLButtonElement).disabled) return null;
  return boxOf(el) ? el : null;
}

/** Whether the tour runs: an account without runs, not skipped, before its first run ends (or on the results). */
function useTourActive(pathname: string): boolean {
  const { user } = useUser();
  const [noRuns, setNoRuns] = useState<boolean | null>(null);
  const [runFinished, setRunFinished] = useState(false);
  const previous = useRef(pathname);

  useEffect(() => {
    if (!user) return;
    commands
      .listSyncRuns(1)
      .then((r) => setNoRuns(Array.isArray(r) && r.length === 0))
      // A failure counts as an account with runs: the tour stays away.
      .catch(() => setNoRuns(false));
  }, [user]);

  useEffect(() => {
    const was = previous.current;
    previous.current = pathname;
    if (was !== ROUTES.sync || pathname === ROUTES.sync) return;
    commands
      .listSyncRuns(1)
      .then((r) => Array.isArray(r) && r.length > 0 && setRunFinished(true))
      .catch(() => undefined);
  }, [pathname]);

  return !!user && noRuns === true && !skipped && (!runFinished || pathname === ROUTES.stats);
}

export function TourProvider({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  const active = useTourActive(pathname);
  const [dismissed, setDismissed] = useState<Set<string>>(() => new Set());
  const [step, setStep] = useState<{ step: TourStep; el: HTMLElement; box: Box } | null>(null);
  const [ended, setEnded] = useState(false);
  const on = active && !ended;

  // Every 250 ms: the first step of this screen that is not dismissed and can be seen.
  useEffect(() => {
    if (!on) {
      setStep(null);
      return;
    }
    const look = () => {
      for (const s of TOUR_STEPS) {
        if (s.route !== pathname || dismissed.has(stepKey(s))) continue;
        const el = findTarget(s.target);
        if (!el) continue;
        const box = boxOf(el) as Box;
        setStep((cur) => (cur && cur.step === s && cur.el === el && sameBox(cur.box, box) ? cur : { step: s, el, box }));
        return;
      }
      setStep(null);
    };
    look();
    const t = setInterval(look, 250);
    return () => clearInterval(t);
  }, [on, pathname, dismissed]);

  const endTour = useCallback(() => {
    setEnded(true);
    setStep(null);
  }, []);
  const dismiss = useCallback((keys: string[]) => setDismissed((d) => new Set([...d, ...keys])), []);
  const routeSteps = TOUR_STEPS.filter((s) => s.route === pathname);

  // Clicking the highlighted element dismisses this step and the ones before it.
  useEffect(() => {
    if (!step) return;
    const onClick = (e: MouseEvent) => {
      if (!step.el.contains(e.target as Node)) return;
      if (step.step === LAST_STEP) return endTour();
      const i = routeSteps.indexOf(step.step);
      dismiss(routeSteps.slice(0, i + 1).map(stepKey));
    };
    document.addEventListener("click", onClick, true);
    return () => document.removeEventListener("click", onClick, true);
  }, [step, routeSteps, dismiss, endTour]);

  return (
    <TourCtx.Provider value={{ active: on, stepShowing: step !== null }}>
      {children}
      {step && (
        <TourOverlay
          step={step.step}
          el={step.el}
          box={step.box}
          routeSteps={routeSteps}
          dismissed={dismissed}
          onDismiss={dismiss}
          onEnd={endTour}
          onSkip={() => {
            skipped = true;
            endTour();
          }}
        />
      )}
      <FloatingHelp stepShowing={step !== null} />
    </TourCtx.Provider>
  );
}

const sameBox = (a: Box, b: Box) => a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;

function TourOverlay({
  step,
  el,
  box,
  routeSteps,
  dismissed,
  onDismiss,
  onEnd,
  onSkip,
}: {
  step: TourStep;
  el: HTMLElement;
  box: Box;
  routeSteps: TourStep[];
  dismissed: Set<string>;
  onDismiss: (keys: string[]) => void;
  onEnd: () => void;
  onSkip: () => void;
}) {
  const card = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(160);
  useEffect(() => {
    if (card.current) setHeight(card.current.getBoundingClientRect().height || 160);
  }, [step]);
  const view = { width: window.innerWidth, height: window.innerHeight };
  const hole = holeOf(box);
  const pos = placeCard(box, height, view);
  const last = step === LAST_STEP;
  const nextVisible = routeSteps.some((s) => s !== step && !dismissed.has(stepKey(s)) && findTarget(s.target) !== null);
  const primary = last ? "Finish" : nextVisible ? "Next" : "Got it";

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onDismiss(routeSteps.map(stepKey));
      if (e.key === "Tab") {
        // Focus moves between the highlighted element and the card's buttons.
        const stops = [el, ...Array.from(card.current?.querySelectorAll<HTMLElement>("button") ?? [])];
        const i = stops.indexOf(document.activeElement as HTMLElement);
        e.preventDefault();
        stops[(i + (e.shiftKey ? -1 : 1) + stops.length) % stops.length]?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [el, routeSteps, onDismiss]);

  const veil = (style: CSSProperties, k: string) => <div key={k} className="tour-veil" style={style} />;
  return (
    <div className="tour" data-testid="tour">
      {veil({ left: 0, top: 0, width: "100%", height: Math.max(0, hole.top) }, "t")}
      {veil({ left: 0, top: hole.top + hole.height, width: "100%", bottom: 0 }, "b")}
      {veil({ left: 0, top: hole.top, width: Math.max(0, hole.left), height: hole.height }, "l")}
      {veil({ left: hole.left + hole.width, top: hole.top, right: 0, height: hole.height }, "r")}
      <div className="tour-outline" style={{ left: hole.left, top: hole.top, width: hole.width, height: hole.height }} />
      <div ref={card} className="tour-card" role="dialog" aria-label="Tour" style={{ left: pos.left, top: pos.top, width: CARD_WIDTH }}>
        <p>{step.text}</p>
        {routeSteps.length > 1 && (
          <div className="tour-dots" aria-hidden="true">
            {routeSteps.map((s) => (
              <span key={s.target} className={s === step ? "dot dot-on" : "dot"} />
            ))}
          </div>
        )}
        <div className="row between">
          <button type="button" className="link-btn" onClick={onSkip}>
            Skip tutorial
          </button>
          <button type="button" className="btn btn-primary btn-small" onClick={() => (last ? onEnd() : onDismiss([stepKey(step)]))}>
            {primary}
          </button>
        </div>
      </div>
    </div>
  );
}

const HIDDEN_ON = new Set<string>([ROUTES.help, ROUTES.signIn, ROUTES.sync, ROUTES.selective]);

function FloatingHelp({ stepShowing }: { stepShowing: boolean }) {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const backup = useBackup();
  const runs = useRuns();
  const running = isActivePhase(runs.imessage.phase) || isActivePhase(runs.whatsapp.phase) || isActivePhase(runs.gallery.phase);
  if (stepShowing || HIDDEN_ON.has(pathname) || backup.inProgress || running) return null;
  return (
    <button
      type="button"
      className="floating-help"
      aria-label="Open Help"
      onClick={() => {
        trackEvent("help_opened", { source: "floating_button" });
        navigate(ROUTES.help);
      }}
    >
      ?
    </button>
  );
}
