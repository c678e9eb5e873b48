#pragma once
// Prepares the staged attachment files of an iMessage run before upload: GPS from each
// file's Exif block, HEIC to JPEG (and, with image processing on, large images
// re-encoded), at most min(available parallelism, 4) files at a time, with
// "sync-progress" after each file.
#include <vector>

#include "error/app_error.h"
#include "media/image_processor.h"
#include "parse/models.h"
#include "platform/cancel.h"
#include "platform/event_sink.h"

namespace qm::media {

// The options every iMessage run uses: 1920 x 1080, 50 MB, quality 75, HEIC always.
ProcessOptions im_process_options(bool processing_enabled);

// Changes the list in place: a converted file replaces `resolved_path` (and the MIME
// type), a GPS position sets latitude and longitude. A file that fails to convert keeps
// its staged copy. Cancelled "image processing" when the token fired; the files already
// started have finished by then.
Result<void> process_attachments(platform::EventSink& events,
                                 std::vector<parse::AttachmentDto>& attachments,
                                 const ProcessOptions& opts,
                                 const platform::CancellationToken& cancel, const char* pipeline);

}  // namespace qm::media
