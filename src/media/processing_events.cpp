#include "media/processing_events.h"

#include <string>

namespace qm::media {

void emit_im_processing(platform::EventSink& events, std::uint64_t done, std::uint64_t total) {
  nlohmann::ordered_json ev;
  ev["phase"] = "processing_images";
  ev["done"] = done;
  ev["total"] = total;
  ev["phaseText"] =
      "Optimizing attachments · " + std::to_string(done) + "/" + std::to_string(total);
  try {
    events.emit(kSyncProgressEvent, ev);
  } catch (...) {
    // The page going away does not stop image preparation.
  }
}

}  // namespace qm::media
