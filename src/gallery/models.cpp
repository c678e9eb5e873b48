#include "gallery/models.h"

#include <algorithm>

namespace qm::gallery {

const char* phase_name(GallerySyncPhase p) {
  switch (p) {
    case GallerySyncPhase::ReadingLibrary:
      return "reading_library";
    case GallerySyncPhase::ProcessingImages:
      return "processing_images";
    case GallerySyncPhase::UploadingBatches:
      return "uploading_batches";
    case GallerySyncPhase::RetryingFailed:
      return "retrying_failed";
    case GallerySyncPhase::Complete:
      return "complete";
  }
  return "complete";
}

platform::Json gallery_progress(GallerySyncPhase phase, std::uint64_t done, std::uint64_t total,
                                std::string text) {
  constexpr std::uint64_t kMax = UINT32_MAX;
  platform::Json j;
  j["phase"] = phase_name(phase);
  j["done"] = static_cast<std::uint32_t>(std::min(done, kMax));
  j["total"] = static_cast<std::uint32_t>(std::min(total, kMax));
  j["phaseText"] = std::move(text);
  return j;
}

}  // namespace qm::gallery
