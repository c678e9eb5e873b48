#pragma once
// The chat picker's commands: the full listing and the quicker names-only pass of a
// backup's (or the Mac's) iMessage chats and the backup's WhatsApp chats, read side by
// side; a cache of answers per backup state, window and user; and the cancellation of
// a full listing that a newer one superseded.
#include <filesystem>
#include <optional>
#include <string>

#include "error/app_error.h"
#include "picker/records.h"
#include "platform/json.h"
#include "state/app_state.h"

namespace qm::picker {

// The cache key of a listing, or none when nothing may be cached: the Mac's store, or
// a backup whose Manifest.db cannot be examined. The seven parts are encoded as one
// JSON array, so no two different keys share a text.
std::optional<std::string> chat_list_key(const std::string& backup_path,
                                         const std::optional<std::string>& from_date,
                                         const std::optional<std::string>& to_date, bool names_only,
                                         const std::optional<std::string>& user_id);

inline constexpr std::size_t kChatListCacheLimit = 8;
std::optional<platform::Json> chat_list_cache_get(state::ChatListCache& cache,
                                                  const std::string& key);
// A new key arriving at a full cache empties it first.
void chat_list_cache_put(state::ChatListCache& cache, const std::string& key, platform::Json chats);

// Sets "mediaPendingRetry" of every chat of `chats` (a BackupChats JSON object) from the
// signed-in user's retry stores; without a cache database or a user nothing changes.
void apply_pending_retry(platform::Json& chats, const std::optional<std::string>& cache_db,
                         const std::optional<std::string>& user_id);

// "list_backup_chats" (names_only false) and "list_backup_chat_names" (true).
Result<platform::Json> list_backup_chats_inner(state::AppState& st, const std::string& backup_path,
                                               const std::optional<std::string>& from_date,
                                               const std::optional<std::string>& to_date,
                                               bool names_only);

// "cancel_chat_list": cancels the latest full listing, if any.
void cancel_chat_list(state::AppState& st);

}  // namespace qm::picker
