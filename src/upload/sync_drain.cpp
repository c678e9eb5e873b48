// The retry drain of an iMessage run: passes over the user's queue of failed
// attachments, at once and then after growing waits, until the queue is empty or the
// time budget is spent.
#include <algorithm>
#include <chrono>

#include "logging/log.h"
#include "upload/sync_service.h"

namespace qm::upload {

namespace {

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Result<void> SyncService::drain_retry_queue(UploadedSet& uploaded,
                                            const platform::CancellationToken& cancel) const {
  emit_progress({SyncPhase::RetryingFailed, 0, 0, "Retrying failed attachments"});
  const platform::Clock& clock = *uploader_.clock();
  const auto start = clock.monotonic();
  auto wait = drain_timing_.first_wait;
  std::uint64_t passes = 0;
  for (;;) {
    QM_TRY(check_cancel(cancel, "forward retry loop"));
    auto pending_r = store_.pending_count();
    if (!pending_r || *pending_r <= 0) return {};
    const auto pending = static_cast<std::uint64_t>(*pending_r);
    if (passes > 0) {
      const auto elapsed = clock.monotonic() - start;
      if (elapsed + wait > drain_timing_.budget) {
        logging::info(
            "resync", "imsg retry drain: budget spent - deferring to next run",
            {{"pass", passes},
             {"pending", pending},
             {"elapsed_secs", std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()}});
        return {};
      }
      emit_progress({SyncPhase::RetryingFailed, 0, pending,
                     "Retrying " + std::to_string(pending) + " attachment" +
                         (pending == 1 ? "" : "s") + " - waiting for your connection"});
      clock.sleep_for(wait, cancel);
      QM_TRY(check_cancel(cancel, "forward retry backoff"));
      wait = std::min(wait * 2, drain_timing_.max_wait);
    }
    QM_TRY(retry_failed(uploaded, cancel));
    ++passes;
    auto after = store_.pending_count();
    if (after && *after > 0 && static_cast<std::uint64_t>(*after) >= pending) {
      emit_retry({"imessage", "retrying_failed", static_cast<std::uint32_t>(passes), 0,
                  whole_ms(wait) + drain_timing_.hold_margin_ms});
    }
  }
}

Result<void> SyncService::retry_failed(UploadedSet& uploaded,
                                       const platform::CancellationToken& cancel) const {
  const std::vector<FailedAttachment> rows = QM_TRY(store_.load_retryable());
  if (rows.empty()) return {};
  logging::info("upload_timing", "iMessage media_upload: retrying previously-failed attachments",
                {{"source", "imessage"}, {"kind", "retry"}, {"count", rows.size()}});

  // Each row goes up under the backup it came from, so a phone row drained by a Mac run
  // is confirmed, bumped or removed as itself and never re-queued under the Mac's label.
  std::vector<AttachmentUploadItem> items;
  items.reserve(rows.size());
  std::int32_t max_retry_count = 0;
  for (const auto& r : rows) {
    max_retry_count = std::max(max_retry_count, r.retry_count);
    AttachmentUploadItem item;
    item.backup_path = r.backup_path;
    item.attachment_id = r.attachment_id;
    item.message_id = r.message_id;
    item.chat_id = r.chat_id;
    item.file_path = r.file_path;
    item.filename = r.filename;
    item.mime_type = r.mime_type;
    item.latitude = r.latitude;
    item.longitude = r.longitude;
    items.push_back(std::move(item));
  }

  FailedAttachmentStore queue =
      QM_TRY(FailedAttachmentStore::open(store_.db_path())).scoped(store_.user_id());
  std::uint32_t transport_failures = 0;
  std::set<AttachmentKey> batch_failed;
  AttachmentUploadRequest req;
  req.items = std::move(items);
  req.backup_path = backup_label_;
  req.uploaded_ids = &uploaded;
  req.cancel = cancel;
  req.batch_failed_ids = &batch_failed;
  req.consecutive_transport_failures = &transport_failures;
  const std::size_t before = uploaded.size();
  const std::vector<AttachmentKey> failed_list =
      uploader_.upload_attachments(std::move(req), queue, staging_);
  tally_media(tally_, uploaded.size() - before);
  const std::set<AttachmentKey> failed(failed_list.begin(), failed_list.end());

  std::uint64_t succeeded = 0;
  for (const auto& r : rows) {
    const AttachmentKey key{r.backup_path, r.attachment_id};
    if (uploaded.count(key)) ++succeeded;
    // Only an item refused on its own counts a try; a whole batch lost says nothing of it.
    if (!failed.count(key) || batch_failed.count(key)) continue;
    if (auto b = queue.set_retry_count(key, r.retry_count + 1); !b) {
      logging::warn(kUploadServiceTarget, "failed_store: bumping retry_count failed",
                    {{"error", b.error().fmt()},
                     {"attachment_id", r.attachment_id},
                     {"operation", "set_retry_count (retry_count++)"}});
    }
  }
  logging::info("upload_timing", "iMessage media_upload: retry pass complete",
                {{"source", "imessage"},
                 {"kind", "retry_summary"},
                 {"attempted", rows.size()},
                 {"succeeded", succeeded},
                 {"still_failed", rows.size() - succeeded},
                 {"max_retry_count", max_retry_count}});

  auto pruned = store_.prune_exhausted();
  if (!pruned) {
    logging::warn(kUploadServiceTarget, "failed_store: prune_exhausted failed",
                  {{"error", pruned.error().fmt()}, {"operation", "prune_exhausted"}});
  } else if (!pruned->empty()) {
    logging::info("upload_timing", "iMessage media_upload: pruned permanently-failed attachments",
                  {{"source", "imessage"}, {"kind", "prune"}, {"pruned", pruned->size()}});
    for (const auto& p : *pruned)
      if (staging_.remove) staging_.remove(p);
  }
  return {};
}

}  // namespace qm::upload
