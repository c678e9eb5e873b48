// The backfill pass of an iMessage run: older history newest first in batches of 500,
// each followed by its attachments; then the retry drain and, when no attachment waits
// any more, the source's completion on the service.
#include <algorithm>
#include <chrono>
#include <limits>

#include "logging/log.h"
#include "upload/sync_service.h"
#include "upload/throughput.h"

namespace qm::upload {

namespace {
constexpr std::size_t kBackfillBatch = 500;
}

Result<std::uint64_t> SyncService::backfill_sync(
    const std::vector<ConversationUpload>& conversations,
    const std::vector<AttachmentDto>& attachments, std::int64_t ceiling, const ImSyncRange& range,
    const platform::CancellationToken& cancel, bool history_whole) const {
  ThroughputEmitterGuard throughput = spawn_throughput_emitter(events_, uploader_.meter());
  const auto started = std::chrono::steady_clock::now();
  QM_TRY(check_cancel(cancel, "backfill: start"));

  std::vector<IndexPair> order;
  for (std::size_t ci = 0; ci < conversations.size(); ++ci)
    for (std::size_t mi = 0; mi < conversations[ci].messages.size(); ++mi)
      order.emplace_back(ci, mi);
  auto id_of = [&](const IndexPair& p) {
    return conversations[p.first].messages[p.second].message_id;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const IndexPair& a, const IndexPair& b) { return id_of(a) > id_of(b); });
  const std::int64_t bound = ceiling > 0 ? ceiling : std::numeric_limits<std::int64_t>::max();
  std::erase_if(order, [&](const IndexPair& p) { return id_of(p) >= bound; });
  const std::uint64_t total = order.size();

  auto summary = [&](std::uint64_t sent, std::uint64_t uploaded, std::uint64_t pending) {
    logging::info("resync", "imsg sync complete",
                  {{"is_backfill", true},
                   {"backfill_messages", sent},
                   {"attachments_uploaded_this_run", uploaded},
                   {"attachments_still_failed", pending},
                   {"sync_complete_marked", pending == 0 && history_whole && left_out_.empty()},
                   {"duration_secs", std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()}});
  };

  if (order.empty()) {
    logging::info(kSyncServiceTarget, "iMessage backfill: nothing to do");
    QM_TRY(check_cancel(cancel, "backfill: before retry pass"));
    UploadedSet uploaded;
    QM_TRY(drain_retry_queue(uploaded, cancel));
    const std::int64_t pending = QM_TRY(store_.pending_count());
    summary(0, uploaded.size(), static_cast<std::uint64_t>(pending));
    emit_progress(
        {SyncPhase::Complete, 0, 0, "iMessage historical sync complete (nothing to backfill)"});
    return static_cast<std::uint64_t>(uploaded.size());
  }

  std::uint64_t sent = 0;
  std::uint64_t batch_no = 0;
  UploadedSet uploaded;
  for (std::size_t at = 0; at < order.size();) {
    QM_TRY(check_cancel(cancel, "backfill: between batches"));
    const std::size_t n = std::min(kBackfillBatch, order.size() - at);
    ++batch_no;
    std::vector<ConversationUpload> batch =
        rebuild_subset(conversations, std::span<const IndexPair>(order.data() + at, n));
    emit_progress({SyncPhase::BackfillMessages, sent, total,
                   "iMessage backfill batch " + std::to_string(batch_no) + " (" +
                       std::to_string(n) + " messages, total: " + std::to_string(sent + n) + "/" +
                       std::to_string(total) + ")"});
    // Until the service answers, another source's run cannot tell whether it holds these.
    const std::optional<std::int64_t> in_flight = note_in_flight(batch);
    const std::uint64_t unanswered = uploader_.unanswered_stores();
    std::vector<RefusedMessage> refused;
    Result<void> stored = uploader_.upload_messages<ConversationUpload>(
        batch, n, range, cancel, nullptr, nullptr,
        [this](std::span<const ConversationUpload> chunk) {
          std::uint64_t stored = 0;
          for (const auto& c : chunk) stored += c.messages.size();
          tally_messages(tally_, stored);
          record_ledger(chunk);
        },
        [this](const ConversationUpload& part) {
          tally_messages(tally_, part.messages.size());
          record_ledger(std::span<const ConversationUpload>(&part, 1));
        },
        &refused);
    // Only a store left without an answer keeps the note (see the forward pass).
    if (stored || uploader_.unanswered_stores() == unanswered) clear_in_flight(in_flight);
    if (!stored) {
      if (stored.error().is_transport_error()) return network_lost(1);
      return std::move(stored).error();
    }
    // A message refused as too large is not stored: the rest of the batch goes on
    // without it.
    if (!refused.empty()) {
      note_left_out(batch, refused);
      batch = without_refused(batch, refused);
    }
    report_message_batch(batch, true);
    std::vector<AttachmentUploadItem> items = build_attachment_items(batch, attachments);
    if (!items.empty()) {
      QM_TRY(check_cancel(cancel, "backfill: before attachment upload"));
      std::uint32_t transport_failures = 0;
      upload_items(std::move(items), std::nullopt, uploaded, cancel, transport_failures, nullptr,
                   batch);
      if (transport_failures != 0) return network_lost(transport_failures);
    }
    record_finished(batch, uploaded);
    sent += n;
    at += n;
  }

  if (!uploaded.empty()) {
    emit_progress(
        {SyncPhase::UploadingAttachments, uploaded.size(), uploaded.size(),
         "iMessage backfill: " + std::to_string(uploaded.size()) + " attachments uploaded"});
  }
  QM_TRY(check_cancel(cancel, "backfill: before retry pass"));
  QM_TRY(drain_retry_queue(uploaded, cancel));
  // The user's own queue, every backup of theirs: another account's rows never hold
  // this account's history back.
  const std::int64_t pending = QM_TRY(store_.pending_count());
  summary(sent, uploaded.size(), static_cast<std::uint64_t>(pending));
  if (!history_whole) {
    // What could not be read is not sent: the history is not complete.
    logging::warn(kSyncServiceTarget,
                  "iMessage backfill: the history was not read whole \u2014 not marked complete");
    emit_progress({SyncPhase::Complete, sent, total,
                   "iMessage backfill: part of the history could not be read"});
  } else if (!left_out_.empty()) {
    // Nor is it when the service refused a message of it.
    logging::warn(kSyncServiceTarget,
                  "iMessage backfill: messages were left out as too large \u2014 not marked "
                  "complete",
                  {{"left_out", left_out_.size()}});
    emit_progress({SyncPhase::Complete, sent, total,
                   "iMessage backfill: some messages were too large to send"});
  } else if (pending == 0) {
    QM_TRY(uploader_.signal_sync_complete());
    emit_progress({SyncPhase::Complete, sent, total, "iMessage historical sync complete!"});
  } else {
    logging::info(kSyncServiceTarget, "iMessage backfill done with " + std::to_string(pending) +
                                          " attachments deferred to next sync");
    emit_progress({SyncPhase::Complete, sent, total,
                   "iMessage historical sync complete — " + std::to_string(pending) +
                       " attachments will retry on next sync"});
  }
  return static_cast<std::uint64_t>(uploaded.size());
}

}  // namespace qm::upload
