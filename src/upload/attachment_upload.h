#pragma once
// One attachment step of an iMessage run: skip what the run already uploaded, mark the
// rest pending in the retry store, send five batches at a time, classify every item of
// every answer, keep the retry store and the staged copies in step, report progress,
// and return the attachments that failed. It never fails as a whole. Items of several
// backups may travel in one call (the retry pass): each is known by its backup and id.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "error/app_error.h"
#include "upload/channel.h"
#include "upload/failed_attachment.h"
#include "upload/media_upload.h"

namespace qm::upload {

// Retry copies of files whose upload failed (kept in a persistent folder).
struct RetryStaging {
  // A copy of `path` under `key`; nullopt when it could not be made.
  std::function<std::optional<std::string>(const std::string& path, const std::string& key)> stage;
  // Deletes a staged copy (anything outside the staging folder is left alone).
  std::function<void(const std::string& path)> remove;
};

// Staging through the persistent retry folder ("retry_media").
RetryStaging default_retry_staging();

struct ItemOutcome {
  enum class Kind { Uploaded, Missing, Failed };
  Kind kind;
  std::string reason;  // Failed only
  bool operator==(const ItemOutcome&) const = default;
};

using ErrorMap = std::map<std::int64_t, std::string>;
using ConfirmedMap = std::map<std::int64_t, std::string>;

ItemOutcome classify_item(std::int64_t id, const ErrorMap& errors, const ConfirmedMap& confirmed);
// The two maps of one answered batch.
std::pair<ErrorMap, ConfirmedMap> answer_maps(const MediaUploadResponse& r);

inline constexpr std::size_t kParallelBatches = 5;

struct AttachmentUploadRequest {
  std::vector<AttachmentUploadItem> items;
  // The backup of the run; the backup of every item that names none of its own.
  std::string backup_path;
  std::optional<Sender<UploadProgress>> progress;
  std::set<AttachmentKey>* uploaded_ids = nullptr;  // required
  platform::CancellationToken cancel;
  std::set<AttachmentKey>* batch_failed_ids = nullptr;      // optional
  std::uint32_t* consecutive_transport_failures = nullptr;  // required
  // Optional: called once the items wait in the retry queue, before the first batch.
  std::function<void()> on_queued;
};

}  // namespace qm::upload
