// The backfill iMessage run over a phone backup: the history below the oldest message
// the service holds, newest first, then the windows closed and the chats completed.
#include <set>
#include <unordered_set>

#include "auth/user_profile_service.h"
#include "db/cache_db.h"
#include "logging/log.h"
#include "orchestrator/attachment_staging.h"
#include "orchestrator/coverage.h"
#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/range_closing.h"
#include "orchestrator/run_support.h"
#include "orchestrator/source_coverage.h"
#include "parse/discovery.h"
#include "parse/parse_runs.h"
#include "parse/transformer.h"

namespace qm::orchestrator {

namespace {

// The backfill reads only what lies below the oldest message the service holds of the
// whole account, yet it closes its chats' windows up to when the backup was made. The
// messages above that cut-off are held only where this user's ledger (as stored) shows
// that very message held; every other one is noted in `unheld`, so the windows holding
// it stay open and its chat is not marked complete. A complete window shows nothing of
// them: a newer backup brings messages no earlier read had.
// False when that read ended early (a damaged sms.db): what it never read is unknown.
Result<bool> note_unread_above_cutoff(const std::string& backup_path, std::int64_t cutoff,
                                      const RunContext& ctx, const parse::ParseResult& read,
                                      const upload::GuidLedger* ledger,
                                      upload::UnheldMessages& unheld) {
  // Everything dated after the cut-off's message: a superset of what the backfill's
  // scope (below the cut-off's id, or at or before its date) leaves out.
  parse::ImessageParse later = QM_TRY(race_cancel<parse::ImessageParse>(
      [backup_path, cutoff, chat_ids = ctx.chat_ids, cancel = ctx.cancel] {
        return parse::parse_imessages_inner(backup_path, cutoff, std::nullopt,
                                            reader_time(window_floor()), std::nullopt, chat_ids,
                                            &cancel);
      },
      ctx.cancel, "iMessage backfill: during parse", "iMessage backfill parse panicked: "));
  parse::ParseResult& above = later.result;
  const bool whole = !above.ended_early;
  std::unordered_set<std::int64_t> read_ids;
  for (const auto& m : read.messages) read_ids.insert(m.rowid);
  std::erase_if(above.messages,
                [&](const parse::MessageDto& m) { return read_ids.count(m.rowid) > 0; });
  hold_open_for_unreadable(above, unheld);  // rows it could not read are never sent either
  if (above.messages.empty()) return whole;
  if (ledger) {
    if (auto applied = apply_guid_ledger(above, *ledger, kSourceBackup, std::nullopt); !applied)
      logging::warn("im_ledger",
                    "iMessage backfill: GUID ledger lookup failed for the messages above the "
                    "cut-off — none of them shown stored",
                    {{"error", applied.error().fmt()}});
  }
  const parse::HandleTable handles = parse::make_handle_table(above.handles);
  const parse::ChatTable chats = parse::make_chat_table(above.chats);
  const std::unordered_set<std::int64_t> available = available_attachments(above);
  for (const auto& m : above.messages)
    if (has_content_to_send(m, available))
      unheld.note_unshown(parse::conversation_key(m, chats, handles), m.date);
  return whole;
}

}  // namespace

Result<SourceResult> run_imessage_backfill_inner(const RunContext& ctx,
                                                 const std::string& backup_path) {
  QM_TRY(check_run_token(ctx));

  const auth::ExternalSourceExtraData* extra = imessage_extra(ctx.profile);
  const bool server_complete =
      extra && (extra->sync_complete ? *extra->sync_complete
                                     : extra->historical_sync_complete.value_or(false));
  if (server_complete) {
    logging::info("sync_complete",
                  "iMessage backfill: server already reports sync_complete=true — skipping "
                  "start-of-run false-post",
                  {{"source", "imessages"}});
  } else if (auto p = post_sync_complete(*ctx.state, ctx.user, auth::SyncSource::IMessage, false);
             !p) {
    logging::warn(kSyncAllTarget, "iMessage backfill: failed to post sync_complete=false at start",
                  {{"error", p.error().fmt()}});
  }

  const std::int64_t first_known_id =
      extra ? phone_id(extra->first_imsg_id, extra->first_msg_id) : 0;
  // The backup shows the phone's messages up to when it was made: the run's window ends
  // there, never at the run's clock.
  const upload::RunWindowEnd window = upload::run_window_end(
      window_floor(), std::nullopt, parse::backup_made_at(backup_path), ctx.clock->now());
  const upload::ImSyncRange range{range_text(window.end), range_text(window_floor()), false};
  // Which backup this run reads, for what its whole read shows held.
  const std::optional<std::string> backup = parse::backup_identity(backup_path);
  logging::info(
      kSyncAllTarget, "orchestrator: iMessage backfill starting (max_message_id pushed to SQL)",
      {{"first_known_id", first_known_id}, {"allowed_from_date", range_text(window_floor())}});
  if (ctx.cancel.is_cancelled()) return AppError::cancelled("iMessage backfill: before parse");

  parse::ImessageParse parsed = QM_TRY(race_cancel<parse::ImessageParse>(
      [backup_path, first_known_id, chat_ids = ctx.chat_ids, cancel = ctx.cancel] {
        return parse::parse_imessages_inner(
            backup_path, 0,
            first_known_id > 0 ? std::optional<std::int64_t>(first_known_id) : std::nullopt,
            reader_time(window_floor()), std::nullopt, chat_ids, &cancel);
      },
      ctx.cancel, "iMessage backfill: during parse", "iMessage backfill parse panicked: "));
  parse::ParseResult& r = parsed.result;
  // A damaged sms.db whose read stopped early: what was read is sent, but the history is
  // not complete and nothing the run never read may be called held.
  bool damaged = r.ended_early;
  const std::uint64_t read_count = r.messages.size();
  logging::info(kSyncAllTarget, "orchestrator: iMessage backfill parse complete",
                {{"messages", r.messages.size()}, {"attachments", r.attachments.size()}});

  std::optional<upload::GuidLedger> ledger;
  if (auto l = open_guid_ledger_for(ctx.user.id)) {
    ledger = std::move(l).value();
  } else {
    logging::warn("im_ledger", "iMessage backfill: GUID ledger unavailable — continuing without it",
                  {{"error", l.error().fmt()}});
  }
  std::vector<InProgressRange> in_progress;
  upload::UnheldMessages unheld;
  if (auto s = make_uploader(ctx).get_sync_state(); !s) {
    logging::warn("im_ledger",
                  "iMessage backfill: sync-state probe failed — ledger and open ranges kept as-is",
                  {{"error", s.error().fmt()}});
  } else {
    if (ledger) clear_ledger_if_server_empty(*ledger, !s->checkpoints.empty());
    in_progress = in_progress_ranges(s->ranges);
    unheld = upload::UnheldMessages(complete_windows_by_chat(s->ranges));
  }
  if (first_known_id > 0 && !QM_TRY(note_unread_above_cutoff(backup_path, first_known_id, ctx, r,
                                                             ledger ? &*ledger : nullptr, unheld)))
    damaged = true;
  const std::map<std::string, std::uint64_t> photo_counts =
      backup_photo_counts(r, ledger ? &*ledger : nullptr);
  if (ledger) {
    if (auto applied = apply_guid_ledger(r, *ledger, kSourceBackup, std::nullopt); !applied)
      logging::warn("im_ledger",
                    "iMessage backfill: GUID ledger lookup failed — continuing without it",
                    {{"error", applied.error().fmt()}});
  }
  // A message the Mac's store sent without hearing the answer may be on the service under
  // the Mac's id: neither sent again under the phone's nor called held.
  const OtherSource mac = other_source(ctx, ledger ? &*ledger : nullptr, kSourceMac);
  const std::uint64_t waiting =
      ledger ? skip_unanswered(r, unanswered_stores(*ledger, mac), unheld) : 0;
  QM_TRY(prepare_attachments(ctx, r));
  const std::uint64_t not_staged = hold_open_unstaged(r, unheld);
  if (ctx.cancel.is_cancelled()) return AppError::cancelled("iMessage backfill: before transform");
  std::vector<parse::ConversationUpload> conversations =
      parse::transform(r.messages, r.handles, r.chats, r.attachments, parsed.contacts);
  const std::uint64_t text_count = text_message_count(conversations);
  const std::uint64_t unresolved = unresolved_count(r.attachments);
  const upload::GuidLedger* ledger_ptr = ledger ? &*ledger : nullptr;

  SourceResult out;
  out.attempted = true;
  out.success = true;
  out.media_unresolved = unresolved;
  out.messages_waiting = waiting;
  out.media_not_staged = not_staged;
  out.messages_unreadable = hold_open_for_unreadable(r, unheld);
  const std::string cache_db = QM_TRY(db::cache_db_path());
  // Once the run's messages are stored: its own part recorded for the Mac's runs (it read
  // the whole backup: what lies above the cut-off too), and what it may close, inside what
  // the Mac's last whole read showed held.
  auto record_own = [&] {
    if (ledger && window.closable && !ctx.chat_ids)
      record_coverage(*ledger, kSourceBackup, window_floor(), window.end, unheld, backup);
  };
  auto closing_evidence = [&] {
    record_own();
    upload::UnheldMessages closing = unheld;
    if (!window.closable) closing.hold_nothing();
    limit_to_other(mac, closing);
    return closing;
  };

  if (!conversations.empty()) {
    upload::SyncService svc = QM_TRY(make_sync_service(ctx, cache_db, backup_path));
    if (ledger) svc = std::move(svc).with_ledger(*ledger, ledger_entries(r, kSourceBackup));
    // A row it could not read is history not sent: the history is not complete.
    auto uploaded = svc.backfill_sync(conversations, r.attachments, 0, range, ctx.cancel,
                                      !damaged && out.messages_unreadable == 0);
    cleanup_attachments_dir();
    if (!uploaded) return std::move(uploaded).error();
    if (damaged) return parse::damaged_store_error("sms.db", read_count);
    const std::uint64_t left_out = hold_open_for(svc.left_out(), unheld);
    std::set<std::string> chat_set;
    if (ctx.chat_ids) {
      chat_set.insert(ctx.chat_ids->begin(), ctx.chat_ids->end());
    } else {
      for (const auto& c : conversations)
        if (!c.messages.empty()) chat_set.insert(c.chat_id);
    }
    const upload::UploadService closer = make_uploader(ctx);
    // Of what it read the backfill drops nothing but what the ledger holds: every such
    // message is held once its pass went through; `unheld` speaks for the rest.
    const upload::UnheldMessages closing = closing_evidence();
    close_imessage_range(closer, r.chats, r.handles, parsed.contacts, conversations, chat_set,
                         in_progress, range, closing, ctx.cancel);
    for (const auto& chat : held_chats({chat_set.begin(), chat_set.end()}, closing, range)) {
      if (auto m = closer.mark_chat_sync_complete(chat); !m)
        logging::warn(
            "sync_complete",
            "iMessage backfill: per-chat sync-complete failed (non-fatal; re-signalled next run)",
            {{"error", m.error().fmt()}, {"chat_id", chat}});
    }
    set_sent_counts(out, conversations, text_count, r.attachments.size(), *uploaded);
    out.messages_new -= std::min(out.messages_new, left_out);
    out.messages_left_out = left_out;
    out.media_pending_retry = pending_retry_count(ctx.user.id);
    out.photos_not_in_backup = mark_backup_gaps(ledger_ptr, photo_counts);
    return out;
  }

  const upload::UploadedSet drained = QM_TRY(drain_pending_retries(
      ctx, cache_db, backup_path,
      "iMessage backfill: empty slice but retry queue non-empty — draining before completing"));
  cleanup_attachments_dir();
  if (damaged) return parse::damaged_store_error("sms.db", read_count);
  record_own();
  const std::uint64_t remaining = pending_retry_count(ctx.user.id);
  if (remaining > 0) {
    logging::warn(
        "sync_complete",
        "iMessage backfill: empty slice but media still queued — leaving sync_complete=false",
        {{"media_pending_retry", remaining}});
  } else if (out.messages_unreadable > 0) {
    logging::warn("sync_complete",
                  "iMessage backfill: rows that could not be read were not sent — leaving "
                  "sync_complete=false",
                  {{"unreadable", out.messages_unreadable}});
  } else if (auto p = post_sync_complete(*ctx.state, ctx.user, auth::SyncSource::IMessage, true);
             !p) {
    logging::warn(kSyncAllTarget,
                  "iMessage backfill: failed to post sync_complete=true on empty-slice no-op",
                  {{"error", p.error().fmt()}});
  }
  out.media_new = drained.size();
  out.media_uploaded = drained.size();
  out.media_pending_retry = remaining;
  out.photos_not_in_backup = mark_backup_gaps(ledger_ptr, photo_counts);
  return out;
}

}  // namespace qm::orchestrator
