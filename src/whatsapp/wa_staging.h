#pragma once
// The run's media before upload: staged out of the backup, images prepared on worker
// threads with "Optimizing media" progress, and the staging folder removed after the
// upload unless media still waits for a retry.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "error/app_error.h"
#include "media/image_processor.h"
#include "platform/cancel.h"
#include "platform/event_sink.h"
#include "whatsapp/models.h"

namespace qm::whatsapp {

// Copies the resolved items into `staging_dir` on a worker thread; the items with their
// copies, or the staging error (full disk, cancellation, folder not made).
Result<std::vector<WaMediaItemDto>> stage_wa_media(std::vector<WaMediaItemDto> items,
                                                   const std::filesystem::path& staging_dir,
                                                   const platform::CancellationToken& cancel);

// "wa-sync-progress" {processing_media, done, total, "Optimizing media · d/t"}.
void emit_wa_processing(platform::EventSink& events, std::uint64_t done, std::uint64_t total);

// The run's options: 1920×1080, 50 MB, quality 75, HEIC always converted.
media::ProcessOptions wa_process_options(bool image_processing_enabled);

// Prepares every staged image (at most min(hardware threads, 4) at a time); a converted
// file replaces the item's staged file and size, a failure keeps the original. Stops
// dispatch on cancellation and then fails as cancelled ("WA image processing").
Result<void> process_wa_media(platform::EventSink& events, std::vector<WaMediaItemDto>& items,
                              const media::ProcessOptions& opts,
                              const platform::CancellationToken& cancel);

// Removes the staging folder unless some account's media waits for a retry (those rows
// point into it); a store that cannot be read counts as nothing waiting.
void cleanup_wa_media_dir(const std::string& cache_db_path);

}  // namespace qm::whatsapp
