#pragma once
// One row of the failed-attachment store as its callers pass it in and get it back, and
// what the attachment uploader needs of that store.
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

// What the uploader needs of the failed-attachment store.
class AttachmentRetryQueue {
 public:
  virtual ~AttachmentRetryQueue() = default;
  virtual Result<void> seed_pending_batch(const std::vector<FailedAttachment>& rows) = 0;
  virtual Result<void> save_failed(const std::vector<FailedAttachment>& rows) = 0;
  virtual Result<void> save_failed_keep_count(const std::vector<FailedAttachment>& rows) = 0;
  virtual Result<void> remove_succeeded(const std::vector<std::int64_t>& ids) = 0;
};

}  // namespace qm::upload
