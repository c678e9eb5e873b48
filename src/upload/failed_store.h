#pragma once
// The failed-attachment store: the retry queue of message attachment uploads, in the
// table "failed_attachments" of the cache database. Rows belong to the user who made
// them and to the backup they came from, so one account's files are never retried into
// another account and two phones' attachment ids never overwrite each other.
//
// A store opened with `open` reaches every user's rows (the clean-up of a backup);
// `scoped` gives the view of one user that the uploads and the retry drain work through.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"
#include "upload/failed_attachment.h"

namespace qm::upload {

inline constexpr int kFailedRetryLimit = 3;

class FailedAttachmentStore : public AttachmentRetryQueue {
 public:
  // Opens the cache database at `db_path`, creates the table when missing and adds the
  // columns of later versions to an older table.
  static Result<FailedAttachmentStore> open(const std::string& db_path);

  // Removes the staged retry copies and the rows of every user recorded for exactly
  // this backup folder path.
  Result<void> delete_by_backup_path(const std::string& backup_path) const;

  const std::string& db_path() const { return db_path_; }

  // The rows of `user_id` only. Every write and delete names the row's backup and id
  // beside the user (attachment ids are only unique within one phone).
  FailedAttachmentStore scoped(std::string user_id) const;
  const std::string& user_id() const override { return user_id_; }

  // Upserts, each batch in one transaction (rows keyed by user, backup and id).
  Result<void> save_failed(const std::vector<FailedAttachment>& rows) override;
  Result<void> save_failed_keep_count(const std::vector<FailedAttachment>& rows) override;
  Result<void> seed_pending_batch(const std::vector<FailedAttachment>& rows) override;
  Result<void> remove_succeeded(const std::vector<AttachmentKey>& keys) override;
  Result<void> set_retry_count(const AttachmentKey& key, std::int32_t retry_count) const;

  // 'pending' rows, and 'failed' rows under the retry limit, oldest first.
  Result<std::vector<FailedAttachment>> load_retryable() const;
  // Rows under the retry limit, whatever their state.
  Result<std::int64_t> pending_count() const;
  // Retryable rows.
  Result<std::int64_t> count_pending_or_failed() const;
  // Retryable rows of every user (whatever the scope): files that must stay staged.
  Result<std::int64_t> count_pending_or_failed_all_accounts() const;
  Result<std::map<std::string, std::int64_t>> pending_by_chat() const;
  // The file paths the rows name (every user's on an unscoped store): files that must
  // outlive a sweep of leftover staging copies.
  Result<std::vector<std::string>> file_paths() const;
  // Deletes 'failed' rows at the limit and returns their file paths (the caller removes
  // the staged copies).
  Result<std::vector<std::string>> prune_exhausted() const;

 private:
  enum class Upsert { Failed, KeepCount, Seed };
  explicit FailedAttachmentStore(std::string p) : db_path_(std::move(p)) {}
  Result<void> upsert(Upsert mode, const std::vector<FailedAttachment>& rows) const;
  std::string db_path_;
  std::string user_id_;
};

}  // namespace qm::upload
