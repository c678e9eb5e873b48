// The coach-mark tour: its steps per screen and where its card goes.

export interface TourStep {
  route: string;
  target: string;
  text: string;
}

export const TOUR_STEPS: TourStep[] = [
  { route: "/discovery", target: "discovery-radar", text: "Plug your iPhone into this computer with a USB cable and unlock it. We'll detect it automatically." },
  { route: "/discovery", target: "discovery-existing-backup", text: "Already backed up this iPhone on this computer? Use that backup instead." },
  { route: "/device", target: "device-primary", text: "Click here. If your iPhone asks, tap Trust and enter your passcode." },
  { route: "/connecting", target: "connecting-progress", text: "We're making a local backup. It can take a while, so keep your iPhone plugged in and unlocked." },
  { route: "/selective-chats", target: "selective-continue", text: "Your backup is ready. Click here to choose what to sync." },
  { route: "/selective-chats", target: "selective-date-range", text: "Pick how far back to sync." },
  { route: "/selective-chats", target: "selective-tabs", text: "Switch between iMessage, WhatsApp and Photos to choose conversations." },
  { route: "/selective-chats", target: "selective-braid", text: "When you’re ready, click Braid to start syncing." },
  { route: "/sync", target: "syncing-progress", text: "Your messages and media are uploading. You can keep using your computer, but keep the app open." },
  { route: "/sync", target: "syncing-cancel", text: "Need to stop? You can cancel here." },
  { route: "/stats", target: "stats-summary", text: "Here's what was synced in this run." },
  { route: "/stats", target: "stats-view-chats", text: "Want to sync more? View Chats takes you back to the chat picker." },
  { route: "/stats", target: "nav-help", text: "Stuck or have questions? Help has guides for every step." },
];

export const stepKey = (s: TourStep) => `${s.route}|${s.target}`;
export const LAST_STEP = TOUR_STEPS[TOUR_STEPS.length - 1];

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const CARD_WIDTH = 320;
const GAP = 12;
const MARGIN = 12;
export const PAD = 6;

/** The highlighted box: the element's box enlarged by 6 px on every side. */
export function holeOf(b: Box): Box {
  return { left: b.left - PAD, top: b.top - PAD, width: b.width + 2 * PAD, height: b.height + 2 * PAD };
}

/**
 * The card goes below the element when it fits, else above, else at the bottom of the
 * window; centred on the element and kept 12 px inside the window.
 */
export function placeCard(el: Box, cardHeight: number, view: { width: number; height: number }): { left: number; top: number } {
  const hole = holeOf(el);
  const below = hole.top + hole.height + GAP;
  const above = hole.top - GAP - cardHeight;
  let top: number;
  if (below + cardHeight <= view.height - MARGIN) top = below;
  else if (above >= MARGIN) top = above;
  else top = view.height - MARGIN - cardHeight;
  const centre = el.left + el.width / 2 - CARD_WIDTH / 2;
  const left = Math.min(Math.max(MARGIN, centre), view.width - MARGIN - CARD_WIDTH);
  return { left, top: Math.max(MARGIN, top) };
}
