// `callCommand` and the wrappers of commands that more than one screen uses.
import { invoke, inShell, OutsideShellError } from "../bridge";

export function callCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!inShell()) return Promise.reject(new OutsideShellError());
  return invoke<T>(name, args);
}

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

export const commands = {
  listExistingBackups: () => callCommand<ExistingBackupRef[]>("list_existing_backups"),
  validateExistingBackup: (backupPath: string) => callCommand("validate_existing_backup", { backupPath }),
  setUpdatePending: (pending: boolean, targetVersion?: string | null) =>
    callCommand<null>("set_update_pending", { pending, targetVersion: targetVersion ?? null }),
  takeUpdateOutcome: () => callCommand<UpdateOutcome | null>("take_update_outcome"),
  deleteBackup: (backupPath: string) => callCommand("delete_backup", { backupPath }),
  listSyncRuns: (limit?: number | null) => callCommand<unknown[]>("list_sync_runs", { limit: limit ?? null }),
  getChatSyncSummary: (source: string, chatRef: string) => callCommand("get_chat_sync_summary", { source, chatRef }),
  listBackupChats: (backupPath: string, fromDate?: string | null, toDate?: string | null) =>
    callCommand("list_backup_chats", { backupPath, fromDate: fromDate ?? null, toDate: toDate ?? null }),
  listBackupChatNames: (backupPath: string, fromDate?: string | null, toDate?: string | null) =>
    callCommand("list_backup_chat_names", { backupPath, fromDate: fromDate ?? null, toDate: toDate ?? null }),
  cancelChatList: () => callCommand("cancel_chat_list"),
  getServerChatSyncState: () => callCommand("get_server_chat_sync_state", {}),
  listGalleryAlbums: (backupPath: string) => callCommand("list_gallery_albums", { backupPath }),
  listAlbumAssets: (backupPath: string, albumId: string) => callCommand("list_album_assets", { backupPath, albumId }),
  checkBackupCompleteness: (backupPath: string) => callCommand("check_backup_completeness", { backupPath }),
  countGalleryBreakdown: (backupPath: string) => callCommand("count_gallery_breakdown", { backupPath }),
};
