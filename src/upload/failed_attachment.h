#pragma once
// One row of the failed-attachment store as its callers pass it in and get it back, and
// what the attachment uploader needs of that store.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.h"

namespace qm::upload {

// One row of the retry store as the uploader writes it.
struct FailedAttachment {
  std::int64_t attachment_id = 0;
  std::int64_t message_id = 0;
  std::string chat_id;
  std::string file_path;
  std::string filename;
  std::optional<std::string> mime_type;
  std::int32_t retry_count = 0;
  std::string error_message;
  std::string backup_path;
  std::optional<double> latitude;
  std::optional<double> longitude;
  bool operator==(const FailedAttachment&) const = default;
};

// One attachment of one backup: attachment ids are only unique within one phone's
// database, so every write, delete and de-duplication goes by both (and the store adds
// its user).
struct AttachmentKey {
  std::string backup_path;
  std::int64_t attachment_id = 0;
  auto operator<=>(const AttachmentKey&) const = default;
};

// What the uploader needs of the failed-attachment store.
class AttachmentRetryQueue {
 public:
  virtual ~AttachmentRetryQueue() = default;
  // The user whose rows these are.
  virtual const std::string& user_id() const = 0;
  virtual Result<void> seed_pending_batch(const std::vector<FailedAttachment>& rows) = 0;
  virtual Result<void> save_failed(const std::vector<FailedAttachment>& rows) = 0;
  virtual Result<void> save_failed_keep_count(const std::vector<FailedAttachment>& rows) = 0;
  virtual Result<void> remove_succeeded(const std::vector<AttachmentKey>& keys) = 0;
};

}  // namespace qm::upload
