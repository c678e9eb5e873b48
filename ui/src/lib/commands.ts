// The one list of the native side's commands: each name with its argument object and
// what it answers. `callCommand` takes only these names and these shapes, and every
// screen calls through it (or through the wrappers below).
import { invoke, inShell, OutsideShellError } from "../bridge";
import type { Profile, SessionRecord } from "../hooks/sessionRestore";
import type { EnvResult } from "../screens/Discovery";
import type { CoverageRange, ServerChatEntry } from "./coverage";
import type { RunRecord } from "./history";
import type { Available, BackupCounts, GalleryBreakdown, NewContentCounts, TooOld } from "./newContent";
import type { ProfileLike } from "./runRequest";
import type { SyncMode, SyncSelection } from "./syncTypes";

export interface ExistingBackupRef {
  backupPath: string;
  udid: string;
  takenAt: string;
  deviceName: string | null;
}

export interface UpdateOutcome {
  installed: boolean;
  fromVersion?: string | null;
  toVersion?: string | null;
}

export interface ChatMember {
  name: string | null;
  identifier: string;
}

export interface ChatSummary {
  chatId: string;
  displayName: string;
  identifier: string;
  isGroup: boolean;
  members: ChatMember[];
  messageCount: number;
  mediaCount: number;
  firstActivity: string | null;
  windowFirstActivity: string | null;
  lastActivity: string | null;
  lastMessageId: number | null;
  mediaMissing: number;
  mediaNotInBackup: number;
  mediaPendingRetry: number;
}

export interface BackupChats {
  imessage: ChatSummary[];
  whatsapp: ChatSummary[];
  /** A source whose store is too old to read: the reader's refusal, in place of its chats. */
  tooOld?: TooOld;
}

export interface ServerChatSyncState {
  imessage: ServerChatEntry[];
  whatsapp: ServerChatEntry[];
  imessageRanges: CoverageRange[];
  whatsappRanges: CoverageRange[];
  fetchFailed: boolean;
}

export interface ChatSyncSummary {
  ranges: CoverageRange[];
  totals: Record<string, { messages: number; media: number }>;
}

export interface AlbumSummary {
  albumId: string;
  title: string;
  assetCount: number;
  unavailableCount: number;
  coverAssetId: string | null;
  coverThumbnailPath: string;
  group: string;
  parentId: string | null;
  isFolder: boolean;
}

export interface AssetSummary {
  assetId: string;
  filename: string;
  /** UTC without a zone; null when the photo has no capture time (it is in every window). */
  takenAt: string | null;
  alreadySynced: boolean;
  resolved: boolean;
  resolvedPath: string;
  thumbnailPath: string;
  fileSize: number;
  mediaKind: string;
  burstId: string | null;
}

export interface BackupCompleteness {
  complete: boolean;
  presentRatio: number;
  takenAt: string | null;
}

/** The account as the service describes it, with the sources it has synced. */
export type UserProfile = Profile & ProfileLike;

type None = Record<string, never>;
type DateRange = { backupPath: string; fromDate?: string | null; toDate?: string | null };

/** Command name → [argument object, answer]. Mirrors the native command table. */
export interface CommandTable {
  // Application core.
  log_from_frontend: [{ level: string; target?: string; message: string; fields?: unknown }, null];
  export_logs: [{ destinationPath?: string | null }, string];
  open_external_url: [{ url: string }, null];
  // Account.
  login: [{ email: string; password: string }, unknown];
  logout: [None, unknown];
  get_current_session: [None, SessionRecord | null];
  get_user_profile: [None, UserProfile];
  set_update_pending: [{ pending: boolean; targetVersion?: string | null }, null];
  take_update_outcome: [None, UpdateOutcome | null];
  // Device and backup.
  check_env: [None, EnvResult];
  start_device_polling: [None, unknown];
  stop_device_polling: [None, unknown];
  pair_device: [{ udid: string }, unknown];
  validate_pair: [{ udid: string }, { valid: boolean; reason?: string | null }];
  disable_encryption: [{ udid: string; password: string }, unknown];
  install_apple_devices: [None, unknown];
  start_apple_devices: [None, unknown];
  start_backup: [{ udid: string; full: boolean }, unknown];
  cancel_backup: [None, unknown];
  get_backup_dir: [None, string];
  set_backup_dir: [{ path: string }, unknown];
  check_disk_space: [{ path: string }, { freeBytes: number; totalBytes: number }];
  delete_backup: [{ backupPath: string }, unknown];
  clean_encrypted_backup: [{ udid: string }, unknown];
  // Existing backups.
  list_existing_backups: [None, ExistingBackupRef[]];
  check_backup_completeness: [{ backupPath: string }, BackupCompleteness];
  validate_existing_backup: [{ backupPath: string }, unknown];
  // Sync runs and sources.
  sync_all_sources: [{ backupPath: string; selection: SyncSelection; mode: SyncMode }, unknown];
  cancel_sync: [None, boolean];
  detect_available_sources: [{ backupPath: string }, Available];
  list_sync_runs: [{ limit?: number | null }, RunRecord[]];
  get_chat_sync_summary: [{ source: string; chatRef: string }, ChatSyncSummary];
  get_server_chat_sync_state: [None, ServerChatSyncState];
  count_pending_failed_attachments: [None, number];
  list_backup_chats: [DateRange, BackupChats];
  list_backup_chat_names: [DateRange, BackupChats];
  cancel_chat_list: [None, unknown];
  count_backup_messages: [{ backupPath: string }, BackupCounts];
  count_new_content: [{ backupPath: string }, NewContentCounts];
  // Gallery.
  get_gallery_stats: [None, { syncedCount?: number } | null];
  list_gallery_albums: [{ backupPath: string }, AlbumSummary[]];
  list_album_assets: [{ backupPath: string; albumId: string }, AssetSummary[]];
  count_gallery_pending_retry: [{ backupPath: string }, number];
  count_gallery_breakdown: [{ backupPath: string }, GalleryBreakdown];
}

export type CommandName = keyof CommandTable;
export type CommandArgs<K extends CommandName> = CommandTable[K][0];
export type CommandResult<K extends CommandName> = CommandTable[K][1];

/** The commands that take no arguments. */
export type NoArgCommand = { [K in CommandName]: CommandArgs<K> extends None ? K : never }[CommandName];

/** Calls one command; a command without arguments takes none. */
export function callCommand<K extends NoArgCommand>(name: K): Promise<CommandResult<K>>;
export function callCommand<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>>;
export function callCommand(name: CommandName, args: object = {}): Promise<unknown> {
  if (!inShell()) return Promise.reject(new OutsideShellError());
  return invoke(name, args as Record<string, unknown>);
}

export const commands = {
  listExistingBackups: () => callCommand("list_existing_backups"),
  validateExistingBackup: (backupPath: string) => callCommand("validate_existing_backup", { backupPath }),
  setUpdatePending: (pending: boolean, targetVersion?: string | null) =>
    callCommand("set_update_pending", { pending, targetVersion: targetVersion ?? null }),
  takeUpdateOutcome: () => callCommand("take_update_outcome"),
  deleteBackup: (backupPath: string) => callCommand("delete_backup", { backupPath }),
  listSyncRuns: (limit?: number | null) => callCommand("list_sync_runs", { limit: limit ?? null }),
  getChatSyncSummary: (source: string, chatRef: string) => callCommand("get_chat_sync_summary", { source, chatRef }),
  listBackupChats: (backupPath: string, fromDate?: string | null, toDate?: string | null) =>
    callCommand("list_backup_chats", { backupPath, fromDate: fromDate ?? null, toDate: toDate ?? null }),
  listBackupChatNames: (backupPath: string, fromDate?: string | null, toDate?: string | null) =>
    callCommand("list_backup_chat_names", { backupPath, fromDate: fromDate ?? null, toDate: toDate ?? null }),
  cancelChatList: () => callCommand("cancel_chat_list"),
  getServerChatSyncState: () => callCommand("get_server_chat_sync_state"),
  listGalleryAlbums: (backupPath: string) => callCommand("list_gallery_albums", { backupPath }),
  listAlbumAssets: (backupPath: string, albumId: string) => callCommand("list_album_assets", { backupPath, albumId }),
  checkBackupCompleteness: (backupPath: string) => callCommand("check_backup_completeness", { backupPath }),
  countGalleryBreakdown: (backupPath: string) => callCommand("count_gallery_breakdown", { backupPath }),
  countGalleryPendingRetry: (backupPath: string) => callCommand("count_gallery_pending_retry", { backupPath }),
  getGalleryStats: () => callCommand("get_gallery_stats"),
  detectAvailableSources: (backupPath: string) => callCommand("detect_available_sources", { backupPath }),
  countBackupMessages: (backupPath: string) => callCommand("count_backup_messages", { backupPath }),
  countNewContent: (backupPath: string) => callCommand("count_new_content", { backupPath }),
  getUserProfile: () => callCommand("get_user_profile"),
  openExternalUrl: (url: string) => callCommand("open_external_url", { url }),
  syncAllSources: (backupPath: string, selection: SyncSelection, mode: SyncMode) =>
    callCommand("sync_all_sources", { backupPath, selection, mode }),
  cancelSync: () => callCommand("cancel_sync"),
};
