#pragma once
// The retry queue of WhatsApp media ("wa_failed_media" in the cache database): files
// whose upload failed or was not confirmed, one row per (user, message id, chat JID).
//
// Rows belong to the signed-in user who made them. Two accounts in one group chat see
// the same message ids and the same group JID, so without the user in the key a retry
// would send one account's files into the other. A store from `open` only counts what
// waits across all accounts (the staging clean-up); `scoped` gives one user's view,
// through which every read and write goes. Every operation opens its own connection.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "error/app_error.h"

namespace qm::whatsapp {

// A row below this many counted failures is pending; at it, exhausted.
inline constexpr std::int32_t kWaRetryLimit = 3;

struct WaFailedMediaItem {
  std::string message_id;
  std::string chat_jid;
  std::string file_path;  // the file to send, as a rule a copy in the retry staging folder
  std::string filename;   // the name to send it under
  std::int32_t retry_count = 0;
  std::string error_message;
  bool operator==(const WaFailedMediaItem&) const = default;
};

// (message id, chat JID): how a WhatsApp media file is known everywhere.
using WaMediaKey = std::pair<std::string, std::string>;

// The key of a retry copy made with media::stage_file: "wa_" + user + "_" + message id
// + "_" + chat JID, so two accounts' copies of one message never share a file.
std::string wa_stage_key(const std::string& user_id, const std::string& message_id,
                         const std::string& chat_jid);

class WaFailedMediaStore {
 public:
  // Creates the database's folder and the table (rebuilding an older table keyed
  // without the user; its rows then belong to no account and are never retried).
  static Result<WaFailedMediaStore> open(const std::string& db_path);

  // The rows of `user_id` (not empty) only.
  WaFailedMediaStore scoped(std::string user_id) const;
  const std::string& user_id() const { return user_id_; }
  const std::string& db_path() const { return db_path_; }

  // Pending rows of every account (whatever the scope).
  Result<std::int64_t> pending_count_all_accounts() const;
  // The files the rows of every account name (whatever the scope): they must outlive a
  // sweep of leftover staging copies.
  Result<std::vector<std::string>> file_paths_all_accounts() const;

  // The scoped user's rows; an unscoped store fails with an Internal error.
  // New row: the item's count. Existing row: count + 1, path and error replaced.
  Result<void> save_failed(const WaFailedMediaItem& item) const;
  // The same, but an existing row keeps its count (a whole batch failed in transit).
  Result<void> save_failed_keep_count(const WaFailedMediaItem& item) const;
  Result<std::int64_t> pending_count() const;
  Result<std::vector<WaFailedMediaItem>> load_retryable() const;
  // Chat JID -> pending rows.
  Result<std::map<std::string, std::int64_t>> pending_by_chat() const;
  // Deletes the exhausted rows and gives their file paths (the caller removes the copies).
  Result<std::vector<std::string>> prune_exhausted() const;
  // Deletes the rows of these keys, all or none.
  Result<void> remove_succeeded(const std::vector<WaMediaKey>& keys) const;

 private:
  explicit WaFailedMediaStore(std::string db_path) : db_path_(std::move(db_path)) {}
  Result<void> require_user() const;
  // A connection and `sql` prepared with ?1 the retry limit and ?2 the user.
  struct UserQuery {
    db::Database db;
    db::Statement st;
  };
  Result<UserQuery> user_query(const char* sql, const char* prepare_ctx,
                               const char* query_ctx) const;
  Result<void> upsert(const WaFailedMediaItem& item, bool keep_count) const;
  std::string db_path_;
  std::string user_id_;
};

}  // namespace qm::whatsapp
