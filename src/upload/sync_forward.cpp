// The forward pass of an iMessage run: store the new conversations, report them, send
// their attachments, drain the retry queue and tell the page how the run ended.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "logging/log.h"
#include "platform/tasks.h"
#include "upload/sync_service.h"
#include "upload/throughput.h"

namespace qm::upload {

namespace {

AppError thread_refused(const std::error_code& ec) {
  return AppError::internal("iMessage upload: cannot start a thread: " + ec.message());
}

// Turns the values of one latest-value channel into events until its sender is gone.
// Joined when the step it reports on has finished, so a pass never leaves one behind.
template <class T>
Result<std::jthread> forward_channel(Receiver<T> rx, std::function<void(const T&)> emit,
                                     bool emit_first) {
  auto started = platform::start_thread([rx = std::move(rx), emit = std::move(emit), emit_first] {
    const platform::CancellationToken never;
    std::uint64_t seen = rx.version();
    std::optional<T> last;
    if (emit_first) {
      last = rx.latest();
      emit(*last);
    }
    for (;;) {
      if (rx.closed() && rx.version() == seen) return;
      std::optional<T> v = rx.changed(seen, never);
      if (!v) return;
      // Closing the channel republishes its last value to wake us; that one is not news.
      if (rx.closed() && last && *v == *last) return;
      emit(*v);
      last = v;
    }
  });
  if (!started) return thread_refused(started.error());
  return std::move(started).value();
}

std::uint64_t distinct_message_count(std::span<const ConversationUpload> conversations) {
  std::vector<std::int64_t> ids;
  for (const auto& c : conversations)
    for (const auto& m : c.messages) ids.push_back(m.message_id);
  std::sort(ids.begin(), ids.end());
  return static_cast<std::uint64_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

}  // namespace

Result<std::uint64_t> SyncService::forward_sync(
    const std::vector<ConversationUpload>& conversations,
    const std::vector<AttachmentDto>& attachments, std::int64_t last_imsg_id, bool force_full,
    const ImSyncRange& range, const platform::CancellationToken& cancel) const {
  ThroughputEmitterGuard throughput = spawn_throughput_emitter(events_, uploader_.meter());
  const auto started = std::chrono::steady_clock::now();
  logging::info("resync", "iMessage forward_sync entered (parser pre-filtered)",
                {{"last_imsg_id", last_imsg_id},
                 {"force_full", force_full},
                 {"conversations_in", conversations.size()},
                 {"attachments_in", attachments.size()}});
  QM_TRY(check_cancel(cancel, "before forward_sync"));
  if (conversations.empty()) {
    logging::info(kSyncServiceTarget, "Forward sync: no new messages (parser returned empty set)");
    emit_progress({SyncPhase::Complete, 0, 0, "iMessage: already up to date"});
    return std::uint64_t{0};
  }

  const std::uint64_t message_count = distinct_message_count(conversations);
  emit_progress({SyncPhase::UploadingMessages, 0, message_count,
                 "Uploading " + std::to_string(message_count) + " messages"});
  QM_TRY(check_cancel(cancel, "before upload_messages"));
  std::vector<RefusedMessage> refused;
  {
    // The threads are declared before the channels, so on every way out the senders are
    // gone (which ends the forwarders) before the threads are joined.
    std::jthread progress_task, retry_task, stager;
    auto progress = make_channel<UploadProgress>({0, message_count});
    auto retry = make_channel<RetryTick>({0, 0});
    progress_task = QM_TRY(forward_channel<UploadProgress>(
        progress.second,
        [events = events_](const UploadProgress& p) {
          emit_quietly(*events, kSyncProgress,
                       SyncProgressEvent{SyncPhase::UploadingMessages, p.done, p.total,
                                         "Uploading messages: " + std::to_string(p.done) + "/" +
                                             std::to_string(p.total)}
                           .to_json());
        },
        true));
    retry_task = QM_TRY(forward_channel<RetryTick>(
        retry.second,
        [events = events_](const RetryTick& t) {
          emit_quietly(
              *events, kSyncRetry,
              SyncRetryEvent{"imessage", "uploading_messages", t.retry, t.max_retries, std::nullopt}
                  .to_json());
        },
        false));
    // Every message's ledger row is staged while the store requests are on their way;
    // each stored chunk's rows then go into the ledger at once.
    std::future<Result<StagedLedger>> staging;
    if (ledger_) {
      auto job = std::make_shared<std::packaged_task<Result<StagedLedger>()>>(
          [this, &conversations] { return stage_ledger(conversations); });
      staging = job->get_future();
      auto started = platform::start_thread([job] { (*job)(); });
      if (!started) return thread_refused(started.error());
      stager = std::move(started).value();
    }
    std::optional<Result<StagedLedger>> staged;
    auto on_chunk = [&](std::span<const ConversationUpload> chunk) {
      tally_messages(tally_, distinct_message_count(chunk));
      if (staging.valid()) {
        staged.emplace(staging.get());
        if (!*staged)
          logging::warn("im_ledger", "GUID ledger staging failed — writing the rows directly",
                        {{"error", staged->error().fmt()}});
      }
      if (!staged || !*staged) return record_ledger(chunk);
      const auto from = static_cast<std::size_t>(chunk.data() - conversations.data());
      commit_staged(**staged, from, from + chunk.size());
    };
    // A conversation stored in parts (after a refusal as too large) has its stored
    // messages' rows written as each part is stored.
    auto on_part = [&](const ConversationUpload& part) {
      const std::span<const ConversationUpload> stored_part(&part, 1);
      tally_messages(tally_, distinct_message_count(stored_part));
      record_ledger(stored_part);
    };
    // The senders end with this call, which lets the forwarders finish.
    auto send = [&](Sender<UploadProgress> p, Sender<RetryTick> r) {
      return uploader_.upload_messages<ConversationUpload>(
          conversations, message_count, range, cancel, &p, &r, on_chunk, on_part, &refused);
    };
    // Until the service answers, another source's run cannot tell whether it holds these.
    const std::optional<std::int64_t> in_flight = note_in_flight(conversations);
    const std::uint64_t unanswered = uploader_.unanswered_stores();
    Result<void> stored = send(std::move(progress.first), std::move(retry.first));
    progress_task.join();
    retry_task.join();
    // Every store the service answered, whatever it said, is known: what it stored is in
    // the ledger, the rest is not on the service. Only one left without an answer keeps
    // the note.
    if (stored || uploader_.unanswered_stores() == unanswered) clear_in_flight(in_flight);
    if (!stored) {
      if (stored.error().is_transport_error()) return network_lost(1);
      return std::move(stored).error();
    }
  }
  // A message the service refused as too large is not stored: it is not reported, its
  // files are not sent and the ledger does not name it.
  std::vector<ConversationUpload> kept;
  if (!refused.empty()) {
    kept = without_refused(conversations, refused);
    note_left_out(conversations, refused);
  }
  const std::vector<ConversationUpload>& sent = refused.empty() ? conversations : kept;
  report_message_batch(sent, force_full);
  emit_progress({SyncPhase::UploadingMessages, message_count, message_count, "Messages uploaded"});

  std::vector<AttachmentUploadItem> items = build_attachment_items(sent, attachments);
  const std::size_t items_in_run = items.size();
  UploadedSet uploaded;
  if (!items.empty()) {
    QM_TRY(check_cancel(cancel, "before upload_attachments"));
    std::set<std::int64_t> distinct;
    for (const auto& i : items) distinct.insert(i.attachment_id);
    const std::uint64_t attachment_count = distinct.size();
    emit_progress({SyncPhase::UploadingAttachments, 0, attachment_count,
                   "Uploading " + std::to_string(attachment_count) + " attachments"});
    std::uint32_t transport_failures = 0;
    {
      std::jthread task;  // joined after the channel's sender is gone
      auto channel = make_channel<UploadProgress>({0, attachment_count});
      task = QM_TRY(forward_channel<UploadProgress>(
          channel.second,
          [events = events_](const UploadProgress& p) {
            emit_quietly(*events, kSyncProgress,
                         SyncProgressEvent{SyncPhase::UploadingAttachments, p.done, p.total,
                                           "Attachments: " + std::to_string(p.done) + "/" +
                                               std::to_string(p.total)}
                             .to_json());
          },
          true));
      upload_items(std::move(items), std::move(channel.first), uploaded, cancel, transport_failures,
                   nullptr, sent);
      task.join();
    }
    if (transport_failures != 0) return network_lost(transport_failures);
    emit_progress({SyncPhase::UploadingAttachments, attachment_count, attachment_count,
                   std::to_string(attachment_count) + " attachments processed"});
  }

  QM_TRY(check_cancel(cancel, "before retry_failed"));
  QM_TRY(drain_retry_queue(uploaded, cancel));
  record_finished(sent, uploaded);
  auto still = store_.load_retryable();
  const std::uint64_t still_failed = still ? still->size() : 0;
  logging::info("resync", "sync complete",
                {{"force_full", force_full},
                 {"messages", message_count},
                 {"attachments_in_run", items_in_run},
                 {"attachments_uploaded_this_run", uploaded.size()},
                 {"attachments_still_failed", still_failed},
                 {"duration_secs", std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count()}});
  emit_progress({SyncPhase::Complete, message_count, message_count,
                 still_failed > 0
                     ? "Sync complete — " + std::to_string(still_failed) + " attachment" +
                           (still_failed == 1 ? "" : "s") + " will retry on your next sync"
                     : std::string("Sync complete!")});
  return static_cast<std::uint64_t>(uploaded.size());
}

}  // namespace qm::upload
