#include "upload/attachment_upload.h"

#include <future>
#include <memory>
#include <semaphore>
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

FailedAttachment row_of(const AttachmentUploadItem& i, const std::string& backup_path) {
  FailedAttachment r;
  r.attachment_id = i.attachment_id;
  r.message_id = i.message_id;
  r.chat_id = i.chat_id;
  r.file_path = i.file_path;
  r.filename = i.filename;
  r.mime_type = i.mime_type;
  r.backup_path = backup_path;
  r.latitude = i.latitude;
  r.longitude = i.longitude;
  return r;
}

bool is_streak_error(const AppError& e) {
  return e.is_transport_error();
}

using BatchResult = std::pair<std::vector<AttachmentUploadItem>, Result<MediaUploadResponse>>;

}  // namespace

std::vector<std::int64_t> UploadService::upload_attachments(AttachmentUploadRequest req,
                                                            AttachmentRetryQueue& store,
                                                            const RetryStaging& staging) const {
  const auto started = clock_->monotonic();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->monotonic() - started)
            .count());
  };
  const std::size_t items_total = req.items.size();
  std::set<std::int64_t>& uploaded = *req.uploaded_ids;

  std::vector<const AttachmentUploadItem*> kept;
  std::uint64_t bytes = 0;
  for (const auto& i : req.items) {
    if (uploaded.count(i.attachment_id)) continue;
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
    for (const auto* i : kept) pending.push_back(row_of(*i, req.backup_path));
    if (auto r = store.seed_pending_batch(pending); !r)
      logging::warn("im_diag",
                    "seed_pending_batch failed; resume-toast accuracy degraded for this run",
                    {{"error", r.error().fmt()}, {"seeded", pending.size()}});
  }
  const std::uint64_t total = kept.size();
  std::uint64_t done = 0;
  std::uint32_t streak = 0;
  std::vector<std::int64_t> failed;
  std::set<std::int64_t> failed_batch_ids;

  // Dispatch: at most five batches hold a permit; a batch starts only once it has one.
  const std::string url = this->url("/imessages/media_upload");
  auto permits = std::make_shared<std::counting_semaphore<kParallelBatches>>(kParallelBatches);
  const platform::CancellationToken abort = req.cancel.child();
  std::vector<std::future<BatchResult>> tasks;
  std::vector<std::thread> threads;
  for (const auto& batch : batches) {
    if (req.cancel.is_cancelled()) {
      logging::info("im_diag", "upload_attachments: cancelled — stopping new batch dispatch",
                    {{"spawned", tasks.size()}});
      break;
    }
    permits->acquire();
    std::vector<AttachmentUploadItem> copies;
    for (const auto* i : batch) copies.push_back(*i);
    std::promise<BatchResult> promise;
    tasks.push_back(promise.get_future());
    threads.emplace_back([promise = std::move(promise), copies = std::move(copies), url,
                          http = http_, tokens = tokens_, meter = meter_, permits,
                          abort]() mutable {
      try {
        auto r = upload_batch_with_auth_retry(url, std::move(copies), *http, *tokens, meter, abort);
        permits->release();
        promise.set_value(std::move(r));
      } catch (...) {
        permits->release();
        promise.set_exception(std::current_exception());
      }
    });
  }
  if (req.cancel.is_cancelled() && !tasks.empty()) {
    abort.cancel();
    logging::info("im_diag", "upload_attachments: cancelled — aborted in-flight batch tasks",
                  {{"aborted", tasks.size()}});
  }

  // Collection, in dispatch order, on this thread only.
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    std::optional<BatchResult> got;
    try {
      got.emplace(tasks[t].get());
    } catch (const std::exception& ex) {
      logging::warn("im_diag",
                    "upload_attachments: batch task did not complete — its items stay queued",
                    {{"cancelled", false}, {"error", std::string(ex.what())}});
      continue;
    } catch (...) {
      logging::warn("im_diag",
                    "upload_attachments: batch task did not complete — its items stay queued",
                    {{"cancelled", false}, {"error", "unknown failure"}});
      continue;
    }
    auto& [items, outcome] = *got;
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
        failed.push_back(i.attachment_id);
        failed_batch_ids.insert(i.attachment_id);
        FailedAttachment row = row_of(i, req.backup_path);
        if (staging.stage) {
          if (auto staged = staging.stage(i.file_path, "im_" + std::to_string(i.attachment_id)))
            row.file_path = *staged;
        }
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
      std::vector<std::int64_t> confirmed_ids;
      for (const auto& i : items) {
        const ItemOutcome o = classify_item(i.attachment_id, errors, confirmed);
        switch (o.kind) {
          case ItemOutcome::Kind::Failed: {
            logging::warn(kUploadServiceTarget, "iMessage media_upload rejected — saving as failed",
                          {{"attachment_id", i.attachment_id}, {"reason", o.reason}});
            failed.push_back(i.attachment_id);
            FailedAttachment row = row_of(i, req.backup_path);
            if (staging.stage) {
              if (auto staged = staging.stage(i.file_path, "im_" + std::to_string(i.attachment_id)))
                row.file_path = *staged;
            }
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
            if (auto r = store.remove_succeeded({i.attachment_id}); !r)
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
            uploaded.insert(i.attachment_id);
            if (staging.remove) staging.remove(i.file_path);
            confirmed_ids.push_back(i.attachment_id);
            break;
          }
        }
      }
      if (!confirmed_ids.empty()) {
        if (auto r = store.remove_succeeded(confirmed_ids); !r)
          logging::warn(kUploadServiceTarget, "failed_store.remove_succeeded for " +
                                                  std::to_string(confirmed_ids.size()) +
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
  for (auto& th : threads) th.join();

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
  if (req.batch_failed_ids) *req.batch_failed_ids = std::move(failed_batch_ids);
  return failed;
}

}  // namespace qm::upload
