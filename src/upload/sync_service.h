#pragma once
// The upload side of one iMessage run (phone backup forward and backfill, the Mac's
// Messages store): its events, cancellation points, GUID-ledger bookkeeping and the
// three passes built on them (forward, backfill, retry drain). A run builds one
// SyncService after it has read and transformed its messages and drops it at its end;
// what outlives the run is in the cache database (ledger rows, the retry queue).
//
// Every retry-queue access goes through the store scoped to the run's user, so one
// account's files are never sent, counted or bumped for another.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "parse/models.h"
#include "platform/cancel.h"
#include "platform/event_sink.h"
#include "upload/attachment_upload.h"
#include "upload/failed_store.h"
#include "upload/im_checkpoint_store.h"
#include "upload/message_store.h"
#include "upload/run_tally.h"
#include "upload/sync_events.h"
#include "upload/upload_service.h"

namespace qm::upload {

using parse::AttachmentDto;
using parse::ConversationUpload;

// The label under which the Mac Messages run queues its failed attachments.
inline constexpr const char* kMacBackupLabel = "mac:chat.db";
inline constexpr const char* kSyncServiceTarget = "upload::sync_service";

// The retry drain's timing: first wait, cap, budget and the hold margin of "sync-retry".
struct DrainTiming {
  std::chrono::milliseconds first_wait{3000};
  std::chrono::milliseconds max_wait{30000};
  std::chrono::milliseconds budget{120000};
  std::uint64_t hold_margin_ms = 10000;
};

// Nothing when the token is live; else logs the point and answers Cancelled(label).
Result<void> check_cancel(const platform::CancellationToken& cancel, const char* label);

// The attachments the service confirmed during a pass, each known by its backup and id
// (ids are only unique within one phone, and the retry drain sends rows of any backup).
using UploadedSet = std::set<AttachmentKey>;

// (conversation index, message index within it).
using IndexPair = std::pair<std::size_t, std::size_t>;

// The conversations named by `pairs` with only those messages, in ascending
// conversation index, each conversation's messages stably sorted by message id.
std::vector<ConversationUpload> rebuild_subset(const std::vector<ConversationUpload>& conversations,
                                               std::span<const IndexPair> pairs);

// One upload item per attachment reference whose record has a staged file, in walk
// order; references without a record or without a file are logged and left out.
std::vector<AttachmentUploadItem> build_attachment_items(
    std::span<const ConversationUpload> conversations,
    const std::vector<AttachmentDto>& attachments);

// A message the service refused as too large even alone: not stored, so the run keeps
// its chat's window open and does not count it as sent.
struct LeftOutMessage {
  std::string chat_id;
  std::int64_t message_id = 0;
  std::string timestamp;  // RFC 3339, as in the record
  bool operator==(const LeftOutMessage&) const = default;
};

// `conversations` without the `refused` messages (conversations left empty stay, empty).
std::vector<ConversationUpload> without_refused(
    const std::vector<ConversationUpload>& conversations,
    const std::vector<RefusedMessage>& refused);

class SyncService {
 public:
  // Opens the retry store of `user_id` at `cache_db_path`; the run's failed attachments
  // are queued under `backup_label`, each row keyed by that label and its id.
  static Result<SyncService> create(std::shared_ptr<platform::EventSink> events,
                                    UploadService uploader, const std::string& cache_db_path,
                                    std::string backup_label, std::string user_id);

  // Attaches the run's ledger and the entries prepared per message id.
  SyncService with_ledger(GuidLedger ledger, LedgerEntries entries) &&;
  // Tests: where failed files are staged, and the drain's timing.
  void set_retry_staging(RetryStaging s) { staging_ = std::move(s); }
  void set_drain_timing(DrainTiming t) { drain_timing_ = t; }
  // Where the run counts what the service acknowledges (stored chunks, confirmed files).
  void set_tally(std::shared_ptr<RunTally> t) { tally_ = std::move(t); }

  const UploadService& uploader() const { return uploader_; }
  const std::string& backup_label() const { return backup_label_; }
  // The run's retry queue: every row of this user, whatever its backup.
  FailedAttachmentStore failed_store() const { return store_; }

  void emit_progress(const SyncProgressEvent& e) const;
  // Emits "network-lost" and answers the "net.lost" error to end the run with.
  AppError network_lost(std::uint32_t consecutive) const;
  // One "sync-message-event" for the messages of `conversations` (none when empty).
  void report_message_batch(std::span<const ConversationUpload> conversations,
                            bool force_full) const;
  // Ledger rows for the messages of `conversations` that have a prepared entry, with
  // the attachments in `resolved` counted as resolved. Failures only weaken resumption.
  void record_ledger(std::span<const ConversationUpload> conversations,
                     const std::set<std::int64_t>* resolved = nullptr) const;
  // record_ledger with the run's uploaded and queued attachments as resolved.
  void record_finished(std::span<const ConversationUpload> conversations,
                       const UploadedSet& uploaded) const;

  // The forward pass: messages, their attachments, then the retry drain. Answers how
  // many attachments the service confirmed.
  Result<std::uint64_t> forward_sync(const std::vector<ConversationUpload>& conversations,
                                     const std::vector<AttachmentDto>& attachments,
                                     std::int64_t last_imsg_id, bool force_full,
                                     const ImSyncRange& range,
                                     const platform::CancellationToken& cancel) const;
  // The backfill pass: newest first in batches of 500 below `ceiling` (<= 0: none), each
  // batch followed by its attachments; then the drain and, when nothing waits and the
  // history was read whole (`history_whole`), the source's completion.
  Result<std::uint64_t> backfill_sync(const std::vector<ConversationUpload>& conversations,
                                      const std::vector<AttachmentDto>& attachments,
                                      std::int64_t ceiling, const ImSyncRange& range,
                                      const platform::CancellationToken& cancel,
                                      bool history_whole = true) const;
  // The messages the passes so far left out as too large for the service.
  const std::vector<LeftOutMessage>& left_out() const { return left_out_; }
  // Works the user's retry queue down within the budget; what the service confirms
  // joins `uploaded`.
  Result<void> drain_retry_queue(UploadedSet& uploaded,
                                 const platform::CancellationToken& cancel) const;
  // One retry pass over every retryable row of the user, each under its own backup.
  Result<void> retry_failed(UploadedSet& uploaded, const platform::CancellationToken& cancel) const;

 private:
  SyncService(std::shared_ptr<platform::EventSink> events, UploadService uploader,
              FailedAttachmentStore store, std::string backup_label)
      : events_(std::move(events)),
        uploader_(std::move(uploader)),
        store_(std::move(store)),
        backup_label_(std::move(backup_label)) {}

  void emit_retry(const SyncRetryEvent& e) const;
  // Adds the `refused` messages of `conversations` to left_out() and logs them.
  void note_left_out(const std::vector<ConversationUpload>& conversations,
                     const std::vector<RefusedMessage>& refused) const;
  // Notes the guids of `conversations`' messages as in flight before their store
  // request leaves (none without a ledger, or when the note fails: logged); the id to
  // clear once the store was answered and recorded.
  std::optional<std::int64_t> note_in_flight(
      std::span<const ConversationUpload> conversations) const;
  void clear_in_flight(std::optional<std::int64_t> id) const;
  // The ledger rows `record_ledger` would write for `conversations`, staged by
  // conversation index (each message once, at its first conversation), with their ids.
  struct StagedLedger {
    StagedLedgerRows rows;
    std::vector<std::pair<std::size_t, std::int64_t>> ids;  // (conversation index, message id)
  };
  Result<StagedLedger> stage_ledger(std::span<const ConversationUpload> conversations) const;
  // Moves the staged rows of conversations [from, to) into the ledger, as `record_ledger`
  // of those conversations would write them.
  void commit_staged(StagedLedger& staged, std::size_t from, std::size_t to) const;
  // The ledger upsert of `conversations`; with `skip_recorded`, leaves out the rows a
  // chunk record of this service already wrote that would change nothing (no
  // attachment resolved: the upsert keeps the larger counts).
  void write_ledger(std::span<const ConversationUpload> conversations,
                    const std::set<std::int64_t>* resolved, bool skip_recorded) const;
  // One attachment step (items without a backup of their own are the run's) with
  // `uploaded` as the skip and confirm set; answers the attachments that failed. Once
  // the items wait in the retry queue, before any batch goes out, the ledger rows of
  // `owners` count them as resolved: a run that ends in the middle (killed, cancelled,
  // cut off) leaves its files to its own retry queue, and no other source's run takes
  // them for never sent and sends its own copies beside them.
  std::vector<AttachmentKey> upload_items(std::vector<AttachmentUploadItem> items,
                                          std::optional<Sender<UploadProgress>> progress,
                                          UploadedSet& uploaded,
                                          const platform::CancellationToken& cancel,
                                          std::uint32_t& transport_failures,
                                          std::set<AttachmentKey>* batch_failed,
                                          std::span<const ConversationUpload> owners) const;

  std::shared_ptr<platform::EventSink> events_;
  UploadService uploader_;
  FailedAttachmentStore store_;  // scoped to the run's user
  std::string backup_label_;
  std::optional<std::pair<GuidLedger, LedgerEntries>> ledger_;
  // Message ids whose ledger rows a chunk record wrote (0 resolved); sorted on use.
  mutable std::vector<std::int64_t> recorded_ids_;
  mutable std::vector<LeftOutMessage> left_out_;
  RetryStaging staging_ = default_retry_staging();
  DrainTiming drain_timing_;
  std::shared_ptr<RunTally> tally_;
};

}  // namespace qm::upload
