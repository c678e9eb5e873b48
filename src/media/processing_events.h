#pragma once
// Progress of the image preparation step of an iMessage run, as "sync-progress".
#include <cstdint>

#include "platform/event_sink.h"

namespace qm::media {

inline constexpr const char* kSyncProgressEvent = "sync-progress";

// Emits {"phase":"processing_images","done","total","phaseText":"Optimizing attachments · d/t"};
// a failed emit is ignored.
void emit_im_processing(platform::EventSink& events, std::uint64_t done, std::uint64_t total);

}  // namespace qm::media
