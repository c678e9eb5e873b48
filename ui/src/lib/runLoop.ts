// One run of the coordinator: its date windows one after the other, merged into one answer.
import { mergeSummaries, normaliseAnswer, windowCancelled } from "./syncMerge";
import type { DateWindow, SyncSelection, SyncSummary } from "./syncTypes";

export type CallSync = (selection: SyncSelection) => Promise<unknown>;

/**
 * Calls "sync_all_sources" once per window (the selection's own bounds when there are
 * none) and merges the answers. A window whose answer shows a cancelled source ends the
 * run: the user stopped it, so the later windows are not started.
 */
export async function runWindows(call: CallSync, selection: SyncSelection, windows: DateWindow[] | null, isMac: boolean): Promise<SyncSummary> {
  const list = windows && windows.length > 0 ? windows : [{ fromDate: selection.fromDate, toDate: selection.toDate }];
  let merged: SyncSummary | null = null;
  for (const w of list) {
    const answer = normaliseAnswer(await call({ ...selection, fromDate: w.fromDate, toDate: w.toDate }), isMac);
    merged = mergeSummaries(merged, answer);
    if (windowCancelled(answer)) break;
  }
  return merged as SyncSummary;
}
