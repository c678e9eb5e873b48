#pragma once
// The gallery's answer records from the service and its progress event payload.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace qm::gallery {

// One photo the service stored.
struct UploadedRecord {
  std::int64_t id = 0;
  std::optional<std::string> s3_uri;
  std::optional<std::string> sha256;
  std::string asset_id;
  bool operator==(const UploadedRecord&) const = default;
};

// The answer of "gallery/upload_with_status".
struct UploadResponse {
  bool success = false;
  std::string message;
  std::vector<UploadedRecord> data;
  bool operator==(const UploadResponse&) const = default;
};

enum class GallerySyncPhase {
  ReadingLibrary,
  ProcessingImages,
  UploadingBatches,
  RetryingFailed,
  Complete
};
const char* phase_name(GallerySyncPhase p);  // "reading_library", ...

// "gallery-progress": {"phase", "done", "total", "phaseText"}.
platform::Json gallery_progress(GallerySyncPhase phase, std::uint64_t done, std::uint64_t total,
                                std::string text);

}  // namespace qm::gallery
