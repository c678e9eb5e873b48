// The WhatsApp media retry queue drained at the end of a run.
#include <algorithm>
#include <chrono>

#include "logging/log.h"
#include "media/retry_stage.h"
#include "whatsapp/wa_sync_service.h"

namespace qm::whatsapp {

namespace {
constexpr const char* kRetryDrainTarget = "whatsapp::wa_upload_service";
constexpr std::chrono::milliseconds kFirstWait{3000};
constexpr std::chrono::milliseconds kMaxWait{30000};
constexpr std::chrono::milliseconds kBudget{120000};
constexpr std::uint64_t kHoldSlackMs = 10000;
}  // namespace

Result<void> WaUploadService::retry_failed(const WaFailedMediaStore& store,
                                           WaConfirmedSet& confirmed,
                                           const platform::CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return AppError::cancelled("wa retry_failed: cancelled");
  const auto rows = QM_TRY(store.load_retryable());
  if (rows.empty()) return {};
  logging::info("upload_timing", "WhatsApp media_upload: retrying previously-failed media items",
                {{"source", "whatsapp"}, {"kind", "retry"}, {"count", rows.size()}});
  std::vector<WaMediaUploadItem> items;
  std::int32_t max_retry = 0;
  for (const auto& r : rows) {
    max_retry = std::max(max_retry, r.retry_count);
    if (confirmed.count({r.message_id, r.chat_jid})) continue;
    items.push_back(WaMediaUploadItem{r.message_id, r.chat_jid, r.file_path, r.filename});
  }
  upload_media(items, nullptr, nullptr, store, confirmed, cancel);
  std::size_t succeeded = 0;
  for (const auto& r : rows) succeeded += confirmed.count({r.message_id, r.chat_jid});
  logging::info("upload_timing", "WhatsApp media_upload: retry pass complete",
                {{"source", "whatsapp"},
                 {"kind", "retry_summary"},
                 {"attempted", rows.size()},
                 {"succeeded", succeeded},
                 {"still_failed", rows.size() - succeeded},
                 {"max_retry_count", max_retry}});
  auto pruned = store.prune_exhausted();
  if (!pruned) {
    logging::warn(kRetryDrainTarget, "WA failed_store: prune_exhausted failed",
                  {{"error", pruned.error().fmt()}, {"operation", "prune_exhausted"}});
    return {};
  }
  if (!pruned->empty()) {
    logging::info("upload_timing", "WhatsApp media_upload: pruned permanently-failed media",
                  {{"source", "whatsapp"}, {"kind", "prune"}, {"pruned", pruned->size()}});
  }
  for (const auto& path : *pruned) media::remove_staged(path);
  return {};
}

Result<void> WaSyncService::drain_retry_queue(WaConfirmedSet& confirmed,
                                              const platform::CancellationToken& cancel) const {
  emit({WaSyncPhase::RetryingFailed, 0, 0, "Retrying failed WhatsApp media"});
  const auto& clock = *uploader_->client().clock();
  const auto start = clock.monotonic();
  auto wait = kFirstWait;
  std::uint32_t passes = 0;
  for (;;) {
    QM_TRY(check_cancel(cancel, "wa forward retry loop"));
    auto counted = store_.pending_count();
    if (!counted || *counted == 0) return {};
    const std::int64_t pending = *counted;
    if (passes > 0) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start);
      if (elapsed + wait > kBudget) {
        logging::info(
            "resync", "wa retry drain: budget spent - deferring to next run",
            {{"pass", passes},
             {"pending", pending},
             {"elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()}});
        return {};
      }
      emit({WaSyncPhase::RetryingFailed, 0, static_cast<std::uint64_t>(pending),
            "Retrying " + std::to_string(pending) + " WhatsApp media file" + plural(pending) +
                " - waiting for your connection"});
      clock.sleep_for(wait, cancel);
      QM_TRY(check_cancel(cancel, "wa forward retry backoff"));
      wait = std::min(wait * 2, kMaxWait);
    }
    const std::size_t before = confirmed.size();
    auto pass = uploader_->retry_failed(store_, confirmed, cancel);
    upload::tally_media(tally_, confirmed.size() - before);
    QM_TRY(std::move(pass));
    ++passes;
    if (auto after = store_.pending_count(); after && *after > 0 && *after >= pending) {
      emit_event(kSyncRetryEvent,
                 sync_retry_payload("retrying_failed", passes, 0,
                                    static_cast<std::uint64_t>(wait.count()) + kHoldSlackMs));
    }
  }
}

}  // namespace qm::whatsapp
