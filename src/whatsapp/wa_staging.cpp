#include "whatsapp/wa_staging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "logging/log.h"
#include "media/image_tasks.h"
#include "platform/text.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_media.h"
#include "whatsapp/wa_sync_service.h"

namespace qm::whatsapp {

namespace fs = std::filesystem;

namespace {
constexpr const char* kStagingTarget = "whatsapp::wa_staging";
}

Result<std::vector<WaMediaItemDto>> stage_wa_media(std::vector<WaMediaItemDto> items,
                                                   const fs::path& staging_dir,
                                                   const platform::CancellationToken& cancel) {
  const auto started = std::chrono::steady_clock::now();
  Result<std::vector<WaMediaItemDto>> out =
      AppError::internal("WhatsApp media staging task: not run");
  std::thread task([&] {
    try {
      out = wa_parser::stage_media(std::move(items), staging_dir, cancel);
    } catch (const std::exception& e) {
      out = AppError::internal(std::string("WhatsApp media staging task: ") + e.what());
    } catch (...) {
      out = AppError::internal("WhatsApp media staging task: unknown failure");
    }
  });
  task.join();
  logging::info(kStagingTarget, "[PERF] WA media staging",
                {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count()},
                 {"ok", out.has_value()}});
  return out;
}

void emit_wa_processing(platform::EventSink& events, std::uint64_t done, std::uint64_t total) {
  events.emit(kWaSyncProgressEvent,
              WaSyncProgressEvent{
                  WaSyncPhase::ProcessingMedia, done, total,
                  "Optimizing media · " + std::to_string(done) + "/" + std::to_string(total)}
                  .to_json());
}

media::ProcessOptions wa_process_options(bool image_processing_enabled) {
  media::ProcessOptions o;
  o.max_width = 1920;
  o.max_height = 1080;
  o.max_mb = 50;
  o.jpeg_quality = 75;
  o.enabled = image_processing_enabled;
  o.heic_enabled = true;
  return o;
}

Result<void> process_wa_media(platform::EventSink& events, std::vector<WaMediaItemDto>& items,
                              const media::ProcessOptions& opts,
                              const platform::CancellationToken& cancel) {
  if (items.empty()) return {};
  if (!opts.enabled) {
    logging::info("image_passthrough",
                  "image processing disabled — converting HEIC only; other formats pass through",
                  {{"pipeline", "whatsapp"}, {"items", items.size()}});
  }
  const std::uint64_t total = items.size();
  emit_wa_processing(events, 0, total);
  // The work list: items with a staged file, in list order, taken by the workers in turn.
  std::vector<std::size_t> work;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].staged_file) work.push_back(i);
  std::vector<std::optional<Result<media::ProcessResult>>> results(items.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> spawned{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stopped{false};
  auto worker = [&] {
    for (;;) {
      if (cancel.is_cancelled()) {
        if (!stopped.exchange(true)) {
          logging::info(kStagingTarget, "process_wa_media: cancelled — stopping new image dispatch",
                        {{"spawned", spawned.load()}, {"total", total}});
        }
        return;
      }
      const std::size_t k = next.fetch_add(1);
      if (k >= work.size()) return;
      spawned.fetch_add(1);
      const WaMediaItemDto& item = items[work[k]];
      const std::string name =
          item.local_path ? std::string(final_name(*item.local_path).value_or("")) : std::string();
      try {
        results[work[k]] = media::process_image(*item.staged_file, name, opts);
      } catch (...) {
        results[work[k]].reset();  // a failed task keeps the original
      }
      emit_wa_processing(events, done.fetch_add(1) + 1, total);
    }
  };
  const std::size_t n =
      std::max<std::size_t>(1, std::min(media::image_worker_count(), work.size()));
  std::vector<std::thread> pool;
  for (std::size_t w = 1; w < n; ++w) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (cancel.is_cancelled()) return AppError::cancelled("WA image processing");

  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!results[i]) continue;
    auto& item = items[i];
    const auto& r = *results[i];
    if (!r) {
      logging::warn("image_passthrough", "image_processor returned Err; keeping original",
                    {{"path", logging::display(*item.staged_file)},
                     {"reason", "HeicDecodeError"},
                     {"error", r.error().fmt()},
                     {"pipeline", "whatsapp"}});
      continue;
    }
    if (r->converted) {
      item.staged_file = r->path;
      item.file_size = static_cast<std::int64_t>(r->size);
    }
  }
  if (logging::enabled(logging::Level::Debug, "image_passthrough")) {
    static constexpr std::string_view kImageExts[] = {"jpg",  "png",  "gif",  "bmp",  "tif",
                                                      "heic", "heif", "jpeg", "webp", "tiff"};
    for (const auto& item : items) {
      if (!item.staged_file) continue;
      std::string ext = fs::path(*item.staged_file).extension().string();
      if (!ext.empty()) ext.erase(0, 1);
      ext = platform::to_lower_ascii(ext);
      if (std::find(std::begin(kImageExts), std::end(kImageExts), ext) == std::end(kImageExts))
        continue;
      logging::debug(
          "image_passthrough", "pre-upload media manifest",
          {{"pipeline", "whatsapp"}, {"path", logging::display(*item.staged_file)}, {"ext", ext}});
    }
  }
  return {};
}

void cleanup_wa_media_dir(const std::string& cache_db_path) {
  std::int64_t pending = 0;
  if (auto store = WaFailedMediaStore::open(cache_db_path)) {
    if (auto n = store->pending_count_all_accounts()) pending = *n;
  }
  if (pending > 0) {
    logging::info("resync",
                  "temp WA media kept — media still queued for retry (next run re-sends it)",
                  {{"queued", pending}});
    return;
  }
  const auto dir = wa_parser::wa_media_staging_dir();
  if (!dir) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*dir, ec)) || ec) return;
  fs::remove_all(*dir, ec);
  if (ec) logging::warn(kStagingTarget, "temp WA media cleanup failed: " + ec.message());
}

}  // namespace qm::whatsapp
