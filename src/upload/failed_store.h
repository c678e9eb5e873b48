#pragma once
// The failed-attachment store: the retry queue of message attachment uploads, in the
// table "failed_attachments" of the cache database. Rows belong to the user who made
// them and to the backup they came from, so one account's files are never retried into
// another account and two phones' attachment ids never overwrite each other.
//
// Only opening (with the table's creation and widening) and the clean-up of one backup
// live here so far; the upload work adds the rest.
#include <string>

#include "error/app_error.h"

namespace qm::upload {

inline constexpr int kFailedRetryLimit = 3;

class FailedAttachmentStore {
 public:
  // Opens the cache database at `db_path`, creates the table when missing and adds the
  // columns of later versions to an older table.
  static Result<FailedAttachmentStore> open(const std::string& db_path);

  // Removes the staged retry copies and the rows of every user recorded for exactly
  // this backup folder path.
  Result<void> delete_by_backup_path(const std::string& backup_path) const;

  const std::string& db_path() const { return db_path_; }

 private:
  explicit FailedAttachmentStore(std::string p) : db_path_(std::move(p)) {}
  std::string db_path_;
};

}  // namespace qm::upload
