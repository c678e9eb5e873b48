#pragma once
// Re-encodes a photo as a JPEG that fits a byte target (80 KiB for photos of 300 KiB
// and more, 18 % of smaller ones), lowering quality and pixel size together, and keeps
// the copy in the gallery cache folder, where a later run reuses it while it is valid.
// HEIC photos are always converted; other supported formats only when image processing
// is on and the file is within the size cap; anything else is sent unchanged.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "error/app_error.h"
#include "media/image_processor.h"
#include "platform/event_sink.h"

namespace qm::gallery {

struct GalleryCompressOptions {
  std::optional<std::filesystem::path> out_dir;  // none: beside the source
  std::uint64_t large_target_bytes = 81920;
  std::uint64_t small_threshold_bytes = 307200;
  double small_target_ratio = 0.18;
  double shrink_factor = 0.9;
  std::uint32_t max_width = 1920;
  std::uint32_t max_height = 1080;
  std::uint32_t cap_mb = 50;  // 0 = no cap
  bool enabled = true;
  std::uint8_t max_quality = 90;
  std::uint8_t min_quality = 10;
  std::uint8_t quality_step = 10;
};

using media::ProcessResult;

// `library_file_name` (the photo's name in the library) tells the type: backup files
// have no extension. The source is read only as a regular file that is not a link, and
// with `inside`, only when its real path lies in that folder (platform::FileInside).
Result<ProcessResult> compress_to_target(const std::filesystem::path& source,
                                         const std::string& library_file_name,
                                         const GalleryCompressOptions& options,
                                         const std::filesystem::path& inside = {});

// Deletes `path` only when it lies inside `cache_dir`, so a source file sent unchanged
// is never deleted.
void remove_cached_output(const std::filesystem::path& path,
                          const std::filesystem::path& cache_dir);

// The byte target for a source of `size` bytes.
std::uint64_t target_bytes(std::uint64_t size, const GalleryCompressOptions& options);
// The first JPEG quality tried for a source `size` bytes against `target`.
std::uint8_t starting_quality(std::uint64_t size, std::uint64_t target,
                              const GalleryCompressOptions& options);
// The copy's path: "<backup file name>.jpg" for HEIC, "<backup file name>_optimized.jpg" else.
std::filesystem::path output_path(const std::filesystem::path& source, bool heic,
                                  const std::optional<std::filesystem::path>& out_dir);

// One photo's compression task of a run.
struct CompressTaskOutput {
  std::size_t index = 0;
  Result<ProcessResult> result = AppError::internal("not run");
  std::optional<std::pair<double, double>> gps;
};
struct CompressTaskInput {
  std::filesystem::path source;
  std::filesystem::path source_root;  // the folder the source must really lie in
  std::string library_file_name;
  std::size_t index = 0;
  bool want_gps = false;  // the library had no location for the photo
};
// Compresses, reads GPS from the source when wanted, counts the photo as finished and
// emits "gallery-progress" (processing_images, done = skipped + finished, total).
CompressTaskOutput run_compress_task(const CompressTaskInput& in,
                                     const GalleryCompressOptions& options,
                                     std::atomic<std::uint64_t>& finished, std::uint64_t skipped,
                                     std::uint64_t total, platform::EventSink& events);

}  // namespace qm::gallery
