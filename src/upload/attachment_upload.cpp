#include "upload/attachment_upload.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/log.h"
#include "media/retry_stage.h"
#include "upload/retry.h"
#include "upload/upload_service.h"

namespace qm::upload {

RetryStaging default_retry_staging() {
  return RetryStaging{
      [](const std::string& p, const std::string& key) { return media::stage_file(p, key); },
      [](const std::string& p) { media::remove_staged(p); }};
}

ItemOutcome classify_item(std::int64_t id, const ErrorMap& errors, const ConfirmedMap& confirmed) {
  if (auto it = errors.find(id); it != errors.end()) {
    if (it->second.find("file missing on disk") != std::string::npos)
      return {ItemOutcome::Kind::Missing, ""};
    return {ItemOutcome::Kind::Failed, it->second};
  }
  if (confirmed.count(id)) return {ItemOutcome::Kind::Uploaded, ""};
  return {ItemOutcome::Kind::Failed, "server reported success but returned no s3_url"};
}

std::pair<ErrorMap, ConfirmedMap> answer_maps(const MediaUploadResponse& r) {
  ErrorMap errors;
  ConfirmedMap confirmed;
  for (const auto& e : r.results) {
    if (!e.success) {
      errors[e.attachment_id] = e.error.value_or("Server rejected (no error msg)");
    } else if (e.s3_url) {
      confirmed[e.attachment_id] = *e.s3_url;
    }
  }
  for (const auto& e : r.errors) {
    if (confirmed.count(e.attachment_id) || errors.count(e.attachment_id)) continue;
    errors[e.attachment_id] = e.error.value_or("Server rejected");
  }
  return {std::move(errors), std::move(confirmed)};
}

namespace {

FailedAttachment row_of(const AttachmentUploadItem& i) {
  FailedAttachment r;
  r.attachment_id = i.attachment_id;
  r.message_id = i.message_id;
  r.chat_id = i.chat_id;
  r.file_path = i.file_path;
  r.filename = i.filename;
  r.mime_type = i.mime_type;
  r.backup_path = i.backup_path;
  r.latitude = i.latitude;
  r.longitude = i.longitude;
  return r;
}

AttachmentKey key_of(const AttachmentUploadItem& i) {
  return {i.backup_path, i.attachment_id};
}

bool is_streak_error(const AppError& e) {
  return e.is_transport_error();
}

using BatchResult = std::pair<std::vector<AttachmentUploadItem>, Result<MediaUploadResponse>>;

// The batches of one call and their results, shared by a fixed pool of workers that
// take the batches in order, and the collector that reads the results in that order.
class BatchQueue {
 public:
  struct Slot {
    std::vector<AttachmentUploadItem> items;
    std::optional<BatchResult> result;
    std::optional<std::string> failure;  // the task ended abnormally
    bool done = false;
  };

  explicit BatchQueue(std::vector<Slot> slots) : slots_(std::move(slots)) {}

  // The next batch to send; none once all are taken or the dispatch stopped.
  std::optional<std::size_t> take(const platform::CancellationToken& cancel) {
    std::lock_guard lock(mu_);
    if (next_ == slots_.size() || stopped_) return std::nullopt;
    if (cancel.is_cancelled()) {
      stopped_ = true;
      logging::info("im_diag", "upload_attachments: cancelled — stopping new batch dispatch",
                    {{"spawned", next_}});
      logging::info("im_diag", "upload_attachments: cancelled — aborted in-flight batch tasks",
                    {{"aborted", next_}});
      cv_.notify_all();
      return std::nullopt;
    }
    return next_++;
  }

  std::vector<AttachmentUploadItem> items_of(std::size_t i) {
    std::lock_guard lock(mu_);
    return slots_[i].items;
  }

  void finish(std::size_t i, std::optional<BatchResult> result,
              std::optional<std::string> failure) {
    std::lock_guard lock(mu_);
    slots_[i].result = std::move(result);
    slots_[i].failure = std::move(failure);
    slots_[i].done = true;
    cv_.notify_all();
  }

  // Waits for batch `i`; none when it was never started (the dispatch stopped first).
  std::optional<Slot> collect(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slots_[i].done || (stopped_ && i >= next_); });
    if (!slots_[i].done) return std::nullopt;
    return std::move(slots_[i]);
  }

  std::size_t size() const { return slots_.size(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::vector<AttachmentKey> UploadService::upload_attachments(AttachmentUploadRequest req,
                                                             AttachmentRetryQueue& store,
                                                             const RetryStaging& staging) const {
  const auto started = clock_->monotonic();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic() - started)
            .count());
  };
  const std::size_t items_total = req.items.size();
  std::set<AttachmentKey>& uploaded = *req.uploaded_ids;

  // An item without a backup of its own (not read back from the retry store) belongs to
  // the call's backup.
  for (auto& i : req.items) {
    if (i.backup_path.empty()) i.backup_path = req.backup_path;
  }
  std::vector<const AttachmentUploadItem*> kept;
  std::uint64_t bytes = 0;
  for (const auto& i : req.items) {
    if (uploaded.count(key_of(i))) continue;
    kept.push_back(&i);
    bytes += i.total_bytes > 0 ? static_cast<std::uint64_t>(i.total_bytes) : 0;
  }
  const std::size_t skipped = items_total - kept.size();
  if (skipped > 0) {
    logging::info("resync", "iMessage media_upload: reusing cached uploads (dedup cache hit)",
                  {{"cache_hits", skipped},
                   {"remaining", kept.size()},
                   {"total_seen", items_total},
                   {"cache_hit_rate_pct",
                    static_cast<double>(skipped) * 100.0 / static_cast<double>(items_total)}});
  }
  if (kept.empty()) {
    logging::info("upload_timing", "Upload completed (nothing to upload)",
                  {{"source", "imessage"},
                   {"kind", "attachments"},
                   {"duration_ms", elapsed_ms()},
                   {"items_total", items_total},
                   {"items_attempted", 0},
                   {"items_failed", 0}});
    return {};
  }

  const auto batches = build_batches(kept, kBatchByteLimit, kBatchFileLimit);
  {
    std::vector<FailedAttachment> pending;
    pending.reserve(kept.size());
    for (const auto* i : kept) pending.push_back(row_of(*i));
    if (auto r = store.seed_pending_batch(pending); !r) {
      logging::warn("im_diag",
                    "seed_pending_batch failed; resume-toast accuracy degraded for this run",
                    {{"error", r.error().fmt()}, {"seeded", pending.size()}});
    } else if (req.on_queued) {
      req.on_queued();
    }
  }
  const std::uint64_t total = kept.size();
  std::uint64_t done = 0;
  std::uint32_t streak = 0;
  std::vector<AttachmentKey> failed;
  std::set<AttachmentKey> failed_batch_keys;
  // A retry copy's name holds the user and the backup: two owners' items of the same id
  // and file name never replace each other's copy.
  auto stage = [&](const AttachmentUploadItem& i) -> std::optional<std::string> {
    if (!staging.stage) return std::nullopt;
    return staging.stage(i.file_path, media::owner_stage_key("im", store.user_id(), i.backup_path,
                                                             std::to_string(i.attachment_id)));
  };

  // Dispatch: a fixed pool of at most five workers takes the batches in order; the
  // results are collected in that order on this thread.
  std::vector<BatchQueue::Slot> slots(batches.size());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (const auto* i : batches[b]) slots[b].items.push_back(*i);
  }
  auto queue = std::make_shared<BatchQueue>(std::move(slots));
  const std::string url = this->url("/imessages/media_upload");
  const platform::CancellationToken abort = req.cancel.child();
  auto work = [queue, url, http = http_, tokens = tokens_, meter = meter_, cancel = req.cancel,
               abort] {
    while (auto b = queue->take(cancel)) {
      try {
        queue->finish(
            *b,
            upload_batch_with_auth_retry(url, queue->items_of(*b), *http, *tokens, meter, abort),
            std::nullopt);
      } catch (const std::exception& ex) {
        queue->finish(*b, std::nullopt, std::string(ex.what()));
      } catch (...) {
        queue->finish(*b, std::nullopt, std::string("unknown failure"));
      }
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t pool = std::min<std::size_t>(kParallelBatches, batches.size());
  for (std::size_t w = 0; w < pool; ++w) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error& e) {
      // The workers already running take every batch; with none, this thread sends them.
      logging::warn("im_diag", "upload_attachments: could not start a batch worker",
                    {{"error", std::string(e.what())}, {"workers", workers.size()}});
      break;
    }
  }
  if (workers.empty()) work();

  // Collection, in dispatch order, on this thread only.
  for (std::size_t t = 0; t < queue->size(); ++t) {
    auto slot = queue->collect(t);
    if (!slot) break;  // never started: its items keep their pending rows
    if (slot->failure) {
      logging::warn("im_diag",
                    "upload_attachments: batch task did not complete — its items stay queued",
                    {{"cancelled", false}, {"error", *slot->failure}});
      continue;
    }
    auto& [items, outcome] = *slot->result;
    if (!outcome.has_value() && outcome.error().kind() == error::Kind::Cancelled) {
      logging::warn("im_diag",
                    "upload_attachments: batch task did not complete — its items stay queued",
                    {{"cancelled", true}, {"error", outcome.error().fmt()}});
      continue;
    }
    if (!outcome.has_value()) {
      const AppError& e = outcome.error();
      if (is_streak_error(e)) {
        ++streak;
        if (*req.consecutive_transport_failures < streak)
          *req.consecutive_transport_failures = streak;
      } else {
        streak = 0;
      }
      logging::warn(kUploadServiceTarget,
                    "Attachment batch failed — saving all items to retry store",
                    {{"error", e.fmt()}, {"batch_size", items.size()}});
      for (const auto& i : items) {
        failed.push_back(key_of(i));
        failed_batch_keys.insert(key_of(i));
        FailedAttachment row = row_of(i);
        if (auto staged = stage(i)) row.file_path = *staged;
        row.error_message = e.fmt();
        row.retry_count = 0;
        if (auto r = store.save_failed_keep_count({row}); !r)
          logging::warn(kUploadServiceTarget,
                        "failed_store: persist of batch-failed attachment failed",
                        {{"error", r.error().fmt()},
                         {"attachment_id", i.attachment_id},
                         {"operation", "save_failed"}});
      }
    } else {
      streak = 0;
      const MediaUploadResponse& resp = *outcome;
      const auto [errors, confirmed] = answer_maps(resp);
      logging::info("im_diag", "iMessage media_upload: parsed server response",
                    {{"envelope_success", resp.success},
                     {"envelope_message", resp.message.value_or("")},
                     {"results_in_response", resp.results.size()},
                     {"s3_urls_returned", confirmed.size()},
                     {"failures_in_response", errors.size()}});
      std::vector<AttachmentKey> confirmed_keys;
      for (const auto& i : items) {
        const ItemOutcome o = classify_item(i.attachment_id, errors, confirmed);
        switch (o.kind) {
          case ItemOutcome::Kind::Failed: {
            logging::warn(kUploadServiceTarget, "iMessage media_upload rejected — saving as failed",
                          {{"attachment_id", i.attachment_id}, {"reason", o.reason}});
            failed.push_back(key_of(i));
            FailedAttachment row = row_of(i);
            if (auto staged = stage(i)) row.file_path = *staged;
            row.error_message = o.reason;
            row.retry_count = 1;
            if (auto r = store.save_failed({row}); !r)
              logging::warn(kUploadServiceTarget,
                            "failed_store: persist of rejected attachment failed",
                            {{"error", r.error().fmt()},
                             {"attachment_id", i.attachment_id},
                             {"operation", "save_failed"}});
            break;
          }
          case ItemOutcome::Kind::Missing: {
            logging::warn(kUploadServiceTarget,
                          "iMessage media_upload: file gone — pruning from failed_store",
                          {{"attachment_id", i.attachment_id}, {"filename", i.filename}});
            if (auto r = store.remove_succeeded({key_of(i)}); !r)
              logging::warn(kUploadServiceTarget,
                            "failed_store: prune of file-missing entry failed",
                            {{"error", r.error().fmt()},
                             {"attachment_id", i.attachment_id},
                             {"operation", "remove_succeeded"}});
            break;
          }
          case ItemOutcome::Kind::Uploaded: {
            logging::info("im_diag", "iMessage media_upload: server confirmed upload",
                          {{"attachment_id", i.attachment_id}, {"filename", i.filename}});
            uploaded.insert(key_of(i));
            if (staging.remove) staging.remove(i.file_path);
            confirmed_keys.push_back(key_of(i));
            break;
          }
        }
      }
      if (!confirmed_keys.empty()) {
        if (auto r = store.remove_succeeded(confirmed_keys); !r)
          logging::warn(kUploadServiceTarget, "failed_store.remove_succeeded for " +
                                                  std::to_string(confirmed_keys.size()) +
                                                  " ids: " + r.error().fmt());
      }
    }
    done += items.size();
    if (req.progress) {
      if (!req.progress->send(UploadProgress{done, total}))
        logging::debug(kUploadServiceTarget, "progress channel closed; receiver dropped",
                       {{"error", "no receiver"}, {"done", done}, {"total", total}});
    }
  }
  workers.clear();  // joins the pool

  const std::uint64_t ms = elapsed_ms();
  const double mbps =
      ms == 0 ? 0.0
              : static_cast<double>(bytes) / 1024.0 / 1024.0 / (static_cast<double>(ms) / 1000.0);
  const char* msg = failed.empty() ? "Upload completed" : "Upload completed with failures";
  logging::log(failed.empty() ? logging::Level::Info : logging::Level::Warn, "upload_timing", msg,
               {{"source", "imessage"},
                {"kind", "attachments"},
                {"duration_ms", ms},
                {"bytes", bytes},
                {"mb_per_s", mbps},
                {"items_total", items_total},
                {"items_attempted", total},
                {"items_failed", failed.size()}});
  if (req.batch_failed_ids) *req.batch_failed_ids = std::move(failed_batch_keys);
  return failed;
}

}  // namespace qm::upload
