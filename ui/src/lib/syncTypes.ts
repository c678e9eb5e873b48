// The records a sync run is asked with and answers, as the native side sends them.

export type SourceKey = "imessage" | "whatsapp" | "gallery";
export const SOURCE_KEYS: SourceKey[] = ["imessage", "whatsapp", "gallery"];
export const MESSAGING_SOURCES: SourceKey[] = ["imessage", "whatsapp"];

export const SOURCE_LABELS: Record<SourceKey, string> = { imessage: "iMessage", whatsapp: "WhatsApp", gallery: "Photos" };

export type SyncMode = "forward" | "backfill";

export interface DateWindow {
  fromDate: string | null;
  toDate: string | null;
}

/** What "sync_all_sources" is asked to cover. */
export interface SyncSelection {
  imessage: boolean;
  whatsapp: boolean;
  gallery: boolean;
  macMessages?: boolean;
  imessageChatIds: string[] | null;
  whatsappChatIds: string[] | null;
  galleryAssetIds: string[] | null;
  fromDate: string | null;
  toDate: string | null;
}

export interface SourceResult {
  attempted?: boolean;
  success?: boolean;
  messagesSynced?: number;
  mediaSynced?: number;
  chatsSynced?: number;
  messagesNew?: number;
  mediaNew?: number;
  mediaUnresolved?: number;
  historyFloorChats?: number;
  historyFloor?: string | null;
  photosNotInBackup?: number;
  mediaPendingRetry?: number;
  mediaUploaded?: number | null;
  mediaDuplicateContent?: number;
  /** Read but not sent; a later run tries each again. */
  messagesLeftOut?: number;
  messagesUnreadable?: number;
  messagesWaiting?: number;
  mediaNotStaged?: number;
  messagesUploaded?: number | null;
  oldestMessageAt?: string | null;
  error?: string | null;
  errorKind?: "network" | "server" | null;
}

export interface SyncSummary {
  imessage: SourceResult;
  whatsapp: SourceResult;
  gallery: SourceResult;
  macMessages?: SourceResult;
}

/** The request the source selection hands to the sync screen in the route state. */
export interface RunRequest {
  sources: SourceKey[];
  forceFull: boolean;
  mode: SyncMode;
  kickId: number;
  imessageChatIds: string[] | null;
  whatsappChatIds: string[] | null;
  galleryAssetIds: string[] | null;
  fromDate: string | null;
  toDate: string | null;
  windows: DateWindow[] | null;
}

export type OrchestratorStage = "starting" | "source_starting" | "source_complete" | "source_failed" | "all_complete";

/** A number from the native side, or 0 when it is missing or not a number. */
export function n(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

/** "cancelled", ignoring case and surrounding spaces. */
export function isCancelledText(v: unknown): boolean {
  return typeof v === "string" && v.trim().toLowerCase() === "cancelled";
}
