// What the sidebar shows, decided from the route and the run state.
import { ROUTES } from "../lib/routes";
import { isActivePhase, type RunsValue } from "../context/RunContexts";

export type NavId = "devices" | "history" | "settings" | "help";

const NAV_PATHS: Array<[NavId, string[]]> = [
  ["devices", [ROUTES.discovery, ROUTES.device, ROUTES.connecting, ROUTES.selective, ROUTES.sync]],
  ["history", [ROUTES.history]],
  ["help", [ROUTES.help]],
];

/** The first item whose paths equal the path or prefix it followed by "/"; Devices otherwise. */
export function currentNav(path: string): NavId {
  for (const [id, paths] of NAV_PATHS) {
    if (paths.some((p) => path === p || path.startsWith(p + "/"))) return id;
  }
  return "devices";
}

export function anyRunActive(runs: RunsValue): boolean {
  return isActivePhase(runs.imessage.phase) || isActivePhase(runs.whatsapp.phase) || isActivePhase(runs.gallery.phase);
}

/**
 * Devices, Sync History and Help wait while a backup or a run is going. The sync screen
 * holds them only while its run goes on: once it shows how the run ended (a failure
 * view among them), they are usable again.
 */
export function navLocked(path: string, backupInProgress: boolean, runs: RunsValue, syncGoing = true): boolean {
  const onSync = path === ROUTES.sync || path.startsWith(ROUTES.sync + "/");
  return backupInProgress || anyRunActive(runs) || path.startsWith(ROUTES.connecting) || (onSync && syncGoing);
}

export type SourceKey = "imessage" | "whatsapp" | "gallery";

export function shortcutLabel(source: SourceKey, phase: string): string {
  if (source === "imessage") {
    return (
      {
        uploading_attachments: "Uploading attachments",
        uploading_messages: "Uploading messages",
        backfill_messages: "Backfilling history",
        processing_images: "Optimizing images",
      } as Record<string, string>
    )[phase] ?? "Braiding archive";
  }
  if (source === "whatsapp") {
    return (
      { uploading_media: "WhatsApp media", uploading_messages: "WhatsApp messages", backfill_messages: "WhatsApp backfill" } as Record<string, string>
    )[phase] ?? "Braiding WhatsApp";
  }
  return (
    { uploading_batches: "Uploading photos", processing_images: "Compressing photos", reading_library: "Reading photos library" } as Record<
      string,
      string
    >
  )[phase] ?? "Braiding gallery";
}

export const SHORTCUT_TOOLTIPS: Record<SourceKey, string> = {
  imessage: "Return to sync progress",
  whatsapp: "Return to WhatsApp sync progress",
  gallery: "Return to gallery sync progress",
};

export interface Shortcut {
  source: SourceKey;
  text: string;
  tooltip: string;
  fraction: number;
}

export function shortcuts(runs: RunsValue): Shortcut[] {
  const out: Shortcut[] = [];
  for (const source of ["imessage", "whatsapp", "gallery"] as SourceKey[]) {
    const r = runs[source];
    if (!isActivePhase(r.phase)) continue;
    const pct = r.total > 0 ? ` · ${Math.floor((r.done / r.total) * 100)}%` : "";
    out.push({
      source,
      text: shortcutLabel(source, r.phase as string) + pct,
      tooltip: SHORTCUT_TOOLTIPS[source],
      fraction: r.total > 0 ? Math.min(1, r.done / r.total) : 0,
    });
  }
  return out;
}
