#include "upload/sync_service.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "logging/log.h"

namespace qm::upload {

Result<void> check_cancel(const platform::CancellationToken& cancel, const char* label) {
  if (!cancel.is_cancelled()) return {};
  logging::info(kSyncServiceTarget, "iMessage sync: cancelled", {{"point", label}});
  return AppError::cancelled(label);
}

Result<SyncService> SyncService::create(std::shared_ptr<platform::EventSink> events,
                                        UploadService uploader, const std::string& cache_db_path,
                                        std::string backup_label, std::string user_id) {
  FailedAttachmentStore store = QM_TRY(FailedAttachmentStore::open(cache_db_path));
  FailedAttachmentStore scoped = store.scoped(std::move(user_id));
  return SyncService(std::move(events), std::move(uploader), std::move(scoped),
                     std::move(backup_label));
}

SyncService SyncService::with_ledger(GuidLedger ledger, LedgerEntries entries) && {
  ledger_.emplace(std::move(ledger), std::move(entries));
  return std::move(*this);
}

void SyncService::emit_progress(const SyncProgressEvent& e) const {
  emit_quietly(*events_, kSyncProgress, e.to_json());
}

void SyncService::emit_retry(const SyncRetryEvent& e) const {
  emit_quietly(*events_, kSyncRetry, e.to_json());
}

AppError SyncService::network_lost(std::uint32_t consecutive) const {
  emit_quietly(*events_, kNetworkLost, NetworkLostEvent{"imessage", consecutive, 1}.to_json());
  logging::error("resync", "iMessage: aborting run — network appears lost",
                 {{"consecutive", consecutive}, {"threshold", 1}});
  return AppError::network(error::code::kNetLost, "Network lost: " + std::to_string(consecutive) +
                                                      " consecutive transport failures (iMessage)");
}

void SyncService::report_message_batch(std::span<const ConversationUpload> conversations,
                                       bool force_full) const {
  std::vector<std::int64_t> ids;
  std::vector<std::string> chat_ids;
  for (const auto& c : conversations) {
    if (c.messages.empty()) continue;
    logging::info("resync", "chat synced",
                  {{"force_full", force_full},
                   {"chat_id", c.chat_id},
                   {"message_count", c.messages.size()},
                   {"first_message_id", c.messages.front().message_id},
                   {"last_message_id", c.messages.back().message_id}});
    for (const auto& m : c.messages) ids.push_back(m.message_id);
    chat_ids.push_back(c.chat_id);
  }
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  SyncMessageBatchEvent ev;
  ev.force_full = force_full;
  ev.total_messages = ids.size();
  ev.chat_count = chat_ids.size();
  ev.min_message_id = ids.front();
  ev.max_message_id = ids.back();
  logging::info("resync", "message batch uploaded",
                {{"force_full", force_full},
                 {"total_messages", ev.total_messages},
                 {"chat_count", ev.chat_count},
                 {"min_message_id", ev.min_message_id},
                 {"max_message_id", ev.max_message_id}});
  ev.chat_ids = std::move(chat_ids);
  if (ids.size() <= 1000) ev.message_ids = std::move(ids);
  emit_quietly(*events_, kSyncMessageEvent, ev.to_json());
}

void SyncService::record_ledger(std::span<const ConversationUpload> conversations,
                                const std::set<std::int64_t>* resolved) const {
  write_ledger(conversations, resolved, false);
}

void SyncService::write_ledger(std::span<const ConversationUpload> conversations,
                               const std::set<std::int64_t>* resolved, bool skip_recorded) const {
  if (!ledger_) return;
  const auto& [ledger, prepared] = *ledger_;
  if (skip_recorded) std::sort(recorded_ids_.begin(), recorded_ids_.end());
  std::vector<LedgerEntry> rows;
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  std::size_t messages = 0;
  for (const auto& c : conversations) messages += c.messages.size();
  seen.reserve(messages);
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      if (!seen.insert(m.message_id).second) continue;
      std::int64_t count = 0;
      if (resolved != nullptr) {
        for (const auto& a : m.attachments)
          if (resolved->count(a.attachment_id)) ++count;
      }
      if (skip_recorded && count == 0 &&
          std::binary_search(recorded_ids_.begin(), recorded_ids_.end(), m.message_id))
        continue;
      std::optional<LedgerEntry> e = prepared.find(m.message_id);
      if (!e) continue;
      e->attachments_resolved = count;
      rows.push_back(std::move(*e));
      if (resolved == nullptr) ids.push_back(m.message_id);
    }
  }
  if (auto r = ledger.record(rows); !r) {
    logging::warn("im_ledger", "GUID ledger record failed (duplicate risk only)",
                  {{"error", r.error().fmt()}, {"rows", rows.size()}});
    return;
  }
  recorded_ids_.insert(recorded_ids_.end(), ids.begin(), ids.end());
}

std::optional<std::int64_t> SyncService::note_in_flight(
    std::span<const ConversationUpload> conversations) const {
  if (!ledger_) return std::nullopt;
  const auto& [ledger, prepared] = *ledger_;
  std::vector<std::string> guids;
  std::string source;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      std::optional<LedgerEntry> e = prepared.find(m.message_id);
      if (!e) continue;
      if (source.empty()) source = e->source;
      guids.push_back(std::move(e->message_guid));
    }
  }
  if (guids.empty()) return std::nullopt;
  auto id = ledger.note_in_flight(source, guids);
  if (!id) {
    logging::warn("im_ledger", "stores in flight: note failed (duplicate risk only)",
                  {{"error", id.error().fmt()}, {"messages", guids.size()}});
    return std::nullopt;
  }
  return *id;
}

void SyncService::clear_in_flight(std::optional<std::int64_t> id) const {
  if (!id || !ledger_) return;
  if (auto r = ledger_->first.clear_in_flight(*id); !r)
    logging::warn("im_ledger", "stores in flight: clearing a note failed",
                  {{"error", r.error().fmt()}});
}

Result<SyncService::StagedLedger> SyncService::stage_ledger(
    std::span<const ConversationUpload> conversations) const {
  if (!ledger_) return AppError::internal("GUID ledger staging without a ledger");
  const auto& [ledger, prepared] = *ledger_;
  StagedLedger out{QM_TRY(StagedLedgerRows::open(ledger)), {}};
  std::unordered_set<std::int64_t> seen;
  for (std::size_t ci = 0; ci < conversations.size(); ++ci) {
    for (const auto& m : conversations[ci].messages) {
      if (!seen.insert(m.message_id).second) continue;
      std::optional<LedgerEntry> e = prepared.find(m.message_id);
      if (!e) continue;
      e->attachments_resolved = 0;
      QM_TRY(out.rows.add(ci, *e));
      out.ids.emplace_back(ci, m.message_id);
    }
  }
  QM_TRY(out.rows.close());
  return out;
}

void SyncService::commit_staged(StagedLedger& staged, std::size_t from, std::size_t to) const {
  std::vector<std::int64_t> ids;
  for (const auto& [ci, id] : staged.ids)
    if (ci >= from && ci < to) ids.push_back(id);
  if (auto r = staged.rows.commit(from, to); !r) {
    logging::warn("im_ledger", "GUID ledger record failed (duplicate risk only)",
                  {{"error", r.error().fmt()}, {"rows", ids.size()}});
    return;
  }
  recorded_ids_.insert(recorded_ids_.end(), ids.begin(), ids.end());
}

void SyncService::record_finished(std::span<const ConversationUpload> conversations,
                                  const UploadedSet& uploaded) const {
  std::set<std::int64_t> resolved;
  for (const auto& k : uploaded)
    if (k.backup_path == backup_label_) resolved.insert(k.attachment_id);
  // A file waiting in this run's retry queue counts as resolved: it goes up later
  // without its message being sent again.
  if (auto rows = store_.load_retryable(); rows) {
    for (const auto& r : *rows)
      if (r.backup_path == backup_label_) resolved.insert(r.attachment_id);
  } else {
    logging::warn("im_ledger", "retry queue read failed; ledger counts only uploaded files",
                  {{"error", rows.error().fmt()}});
  }
  write_ledger(conversations, &resolved, true);
}

void SyncService::note_left_out(const std::vector<ConversationUpload>& conversations,
                                const std::vector<RefusedMessage>& refused) const {
  for (const auto& r : refused) {
    const auto& c = conversations.at(r.conversation);
    const auto& m = c.messages.at(r.message);
    left_out_.push_back(LeftOutMessage{c.chat_id, m.message_id, m.timestamp});
  }
  logging::warn(kSyncServiceTarget,
                "iMessage: messages the service refused as too large are left out; their chats "
                "stay open",
                {{"left_out", refused.size()}, {"left_out_total", left_out_.size()}});
}

std::vector<ConversationUpload> without_refused(
    const std::vector<ConversationUpload>& conversations,
    const std::vector<RefusedMessage>& refused) {
  std::map<std::size_t, std::set<std::size_t>> out_of;
  for (const auto& r : refused) out_of[r.conversation].insert(r.message);
  std::vector<ConversationUpload> kept;
  kept.reserve(conversations.size());
  for (std::size_t ci = 0; ci < conversations.size(); ++ci) {
    const auto left = out_of.find(ci);
    if (left == out_of.end()) {
      kept.push_back(conversations[ci]);
      continue;
    }
    const ConversationUpload& c = conversations[ci];
    ConversationUpload k;
    k.chat_id = c.chat_id;
    k.name = c.name;
    k.chat_type = c.chat_type;
    for (std::size_t mi = 0; mi < c.messages.size(); ++mi)
      if (!left->second.count(mi)) k.messages.push_back(c.messages[mi]);
    kept.push_back(std::move(k));
  }
  return kept;
}

std::vector<ConversationUpload> rebuild_subset(const std::vector<ConversationUpload>& conversations,
                                               std::span<const IndexPair> pairs) {
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (const auto& [ci, mi] : pairs) groups[ci].push_back(mi);
  std::vector<ConversationUpload> out;
  out.reserve(groups.size());
  for (const auto& [ci, indices] : groups) {
    const ConversationUpload& src = conversations.at(ci);
    ConversationUpload c;
    c.chat_id = src.chat_id;
    c.name = src.name;
    c.chat_type = src.chat_type;
    c.messages.reserve(indices.size());
    for (std::size_t mi : indices) c.messages.push_back(src.messages.at(mi));
    std::stable_sort(c.messages.begin(), c.messages.end(),
                     [](const parse::MessageUpload& a, const parse::MessageUpload& b) {
                       return a.message_id < b.message_id;
                     });
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<AttachmentUploadItem> build_attachment_items(
    std::span<const ConversationUpload> conversations,
    const std::vector<AttachmentDto>& attachments) {
  std::unordered_map<std::int64_t, const AttachmentDto*> by_id;
  for (const auto& a : attachments) by_id[a.rowid] = &a;
  std::vector<AttachmentUploadItem> items;
  std::uint64_t refs = 0, no_dto = 0, no_path = 0;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      for (const auto& ref : m.attachments) {
        ++refs;
        auto it = by_id.find(ref.attachment_id);
        if (it == by_id.end()) {
          ++no_dto;
          logging::warn("im_diag",
                        "build_attachment_items: AttachmentDto missing for attachment_id in JSON "
                        "payload — server "
                        "will have a NULL-s3_url row for this id",
                        {{"attachment_id", ref.attachment_id},
                         {"message_id", m.message_id},
                         {"chat_id", c.chat_id}});
          continue;
        }
        const AttachmentDto& a = *it->second;
        if (!a.resolved_path) {
          ++no_path;
          logging::warn("im_diag",
                        "build_attachment_items: resolved_path is None for an attachment the "
                        "transformer included — "
                        "server will have a NULL-s3_url row for this id (transformer filter drift)",
                        {{"attachment_id", ref.attachment_id},
                         {"message_id", m.message_id},
                         {"chat_id", c.chat_id},
                         {"filename", a.filename}});
          continue;
        }
        AttachmentUploadItem item;
        item.latitude = a.latitude;
        item.longitude = a.longitude;
        item.chat_id = c.chat_id;
        item.file_path = *a.resolved_path;
        item.filename = a.filename;
        item.mime_type = a.mime_type;
        item.attachment_id = a.rowid;
        item.message_id = m.message_id;
        item.total_bytes = a.total_bytes;
        items.push_back(std::move(item));
      }
    }
  }
  logging::info("im_diag", "build_attachment_items: ready for /media_upload",
                {{"attachment_refs_in_json", refs},
                 {"attachment_items_to_upload", items.size()},
                 {"dropped_no_dto", no_dto},
                 {"dropped_no_path", no_path}});
  return items;
}

std::vector<AttachmentKey> SyncService::upload_items(
    std::vector<AttachmentUploadItem> items, std::optional<Sender<UploadProgress>> progress,
    UploadedSet& uploaded, const platform::CancellationToken& cancel,
    std::uint32_t& transport_failures, std::set<AttachmentKey>* batch_failed,
    std::span<const ConversationUpload> owners) const {
  AttachmentUploadRequest req;
  req.items = std::move(items);
  req.backup_path = backup_label_;
  req.progress = std::move(progress);
  req.uploaded_ids = &uploaded;
  req.cancel = cancel;
  req.batch_failed_ids = batch_failed;
  req.consecutive_transport_failures = &transport_failures;
  if (!owners.empty())
    req.on_queued = [this, owners, &uploaded] { record_finished(owners, uploaded); };
  FailedAttachmentStore queue = store_;  // the uploader writes through its own handle
  const std::size_t before = uploaded.size();
  std::vector<AttachmentKey> failed = uploader_.upload_attachments(std::move(req), queue, staging_);
  tally_media(tally_, uploaded.size() - before);
  return failed;
}

}  // namespace qm::upload
