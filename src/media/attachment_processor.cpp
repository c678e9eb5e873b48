#include "media/attachment_processor.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "logging/log.h"
#include "media/image_tasks.h"
#include "media/processing_events.h"
#include "platform/text.h"

namespace qm::media {

ProcessOptions im_process_options(bool processing_enabled) {
  ProcessOptions o;
  o.max_width = 1920;
  o.max_height = 1080;
  o.max_mb = 50;
  o.jpeg_quality = 75;
  o.enabled = processing_enabled;
  o.heic_enabled = true;
  return o;
}

Result<void> process_attachments(platform::EventSink& events,
                                 std::vector<parse::AttachmentDto>& attachments,
                                 const ProcessOptions& opts,
                                 const platform::CancellationToken& cancel, const char* pipeline) {
  if (attachments.empty()) return {};
  if (!opts.enabled) {
    logging::info("image_passthrough",
                  "image processing disabled — converting HEIC only; other formats pass through",
                  {{"pipeline", pipeline}, {"attachments", attachments.size()}});
  }
  const std::uint64_t total = attachments.size();
  emit_im_processing(events, 0, total);

  std::vector<ImageTaskInput> files;
  std::vector<std::size_t> owner;  // file -> attachment index
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (!attachments[i].resolved_path) continue;
    files.push_back({*attachments[i].resolved_path, attachments[i].filename});
    owner.push_back(i);
  }
  // The progress events count every attachment, also those without a file to prepare.
  struct TotalSink : platform::EventSink {
    platform::EventSink& inner;
    std::uint64_t total;
    TotalSink(platform::EventSink& e, std::uint64_t t) : inner(e), total(t) {}
    void emit(std::string_view, const nlohmann::ordered_json& payload) override {
      emit_im_processing(inner, payload.value("done", std::uint64_t{0}), total);
    }
  } sink(events, total);
  std::vector<ImageTaskOutput> outs =
      QM_TRY(run_im_image_tasks(files, opts, sink, image_worker_count(), &cancel));
  if (cancel.is_cancelled()) {
    const auto spawned =
        std::count_if(outs.begin(), outs.end(), [](const ImageTaskOutput& o) { return o.ran; });
    logging::info("im_diag", "process_attachments: cancelled — stopping new image dispatch",
                  {{"spawned", static_cast<std::uint64_t>(spawned)}, {"total", total}});
    return AppError::cancelled("image processing");
  }
  for (const ImageTaskOutput& o : outs) {
    parse::AttachmentDto& a = attachments[owner[o.index]];
    if (!o.ran) continue;
    if (o.gps) {
      a.latitude = o.gps->first;
      a.longitude = o.gps->second;
    }
    if (!o.result) {
      logging::warn("image_passthrough", "image_processor returned Err; keeping original",
                    {{"path", logging::display(a.resolved_path.value_or(""))},
                     {"reason", "HeicDecodeError"},
                     {"error", o.result.error().fmt()},
                     {"pipeline", pipeline}});
      continue;
    }
    if (o.result->converted) {
      a.resolved_path = o.result->path;
      if (o.result->mime) a.mime_type = o.result->mime;
    }
  }
  const auto with_gps =
      std::count_if(attachments.begin(), attachments.end(),
                    [](const parse::AttachmentDto& a) { return a.latitude.has_value(); });
  logging::info(
      "im_diag",
      "iMessage attachments: EXIF GPS read (sent as latitude/longitude in the store payload)",
      {{"attachments", attachments.size()}, {"with_gps", static_cast<std::uint64_t>(with_gps)}});
  if (logging::enabled(logging::Level::Debug, "image_passthrough")) {
    static constexpr std::string_view kImageExts[] = {"jpg",  "png",  "gif",  "bmp",  "tif",
                                                      "heic", "heif", "jpeg", "webp", "tiff"};
    for (const auto& a : attachments) {
      if (!a.resolved_path) continue;
      std::string ext = std::filesystem::path(*a.resolved_path).extension().string();
      if (!ext.empty()) ext.erase(0, 1);
      ext = platform::to_lower_ascii(ext);
      if (std::find(std::begin(kImageExts), std::end(kImageExts), ext) == std::end(kImageExts))
        continue;
      logging::debug("image_passthrough", "pre-upload media manifest",
                     {{"pipeline", pipeline},
                      {"path", logging::display(*a.resolved_path)},
                      {"ext", ext},
                      {"mime", a.mime_type.value_or("")}});
    }
  }
  return {};
}

}  // namespace qm::media
