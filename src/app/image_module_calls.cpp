// The program's side of the image module: the image functions the rest of the core
// calls, each loading the module the first time and handing the call on. Linked into the
// program only; tests and benchmarks link the image code itself.
#include <cstddef>
#include <string_view>

#include "app/image_module.h"
#include "app/module_image.h"
#include "logging/log.h"

// The module's image, linked into the program (cmake/ImageModule.cmake).
extern "C" const char qm_image_module_begin[];
extern "C" const char qm_image_module_end[];

namespace qm {

namespace {

Result<const app::ImageCalls*> load_image_calls() {
  const std::string_view image(
      qm_image_module_begin, static_cast<std::size_t>(qm_image_module_end - qm_image_module_begin));
  auto entry = app::load_module_entry("image module", image, app::kImageModuleEntry);
  if (!entry) {
    logging::error("lifecycle", "image module unavailable: pictures are sent as they are",
                   {{"error", entry.error().message()}});
    return entry.error();
  }
  return reinterpret_cast<app::ImageCallsEntry>(*entry)();
}

// Loaded once, by the first caller; later callers wait for it.
const Result<const app::ImageCalls*>& image_calls() {
  static const Result<const app::ImageCalls*> calls = load_image_calls();
  return calls;
}

}  // namespace

namespace media {

Result<ProcessResult> process_image(const std::string& source, const std::string& name,
                                    const ProcessOptions& opts) {
  const auto& calls = image_calls();
  if (!calls) return calls.error();
  return (*calls)->process_image(source, name, opts);
}

std::optional<std::pair<double, double>> exif_gps(const std::string& path) {
  const auto& calls = image_calls();
  if (!calls) return std::nullopt;
  return (*calls)->exif_gps(path);
}

}  // namespace media

namespace gallery {

CompressTaskOutput run_compress_task(const CompressTaskInput& in,
                                     const GalleryCompressOptions& options,
                                     std::atomic<std::uint64_t>& finished, std::uint64_t skipped,
                                     std::uint64_t total, platform::EventSink& events) {
  const auto& calls = image_calls();
  if (!calls) {
    CompressTaskOutput out;
    out.index = in.index;
    out.result = calls.error();
    return out;
  }
  return (*calls)->run_compress_task(in, options, finished, skipped, total, events);
}

void remove_cached_output(const std::filesystem::path& path,
                          const std::filesystem::path& cache_dir) {
  const auto& calls = image_calls();
  if (calls) (*calls)->remove_cached_output(path, cache_dir);
}

}  // namespace gallery

}  // namespace qm
