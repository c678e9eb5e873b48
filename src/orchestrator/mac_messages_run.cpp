// The Mac Messages run: the Mac's own chat.db (ids shifted by 1,000,000,000), filtered
// by the GUID ledger, uploaded through the forward pass; the photo-only messages and the
// store's highest id are recorded so a phone backup can later fill in what the Mac
// lacked. The service's windows and cut-offs say nothing of the Mac's own messages (the
// phone may have closed them over messages it never had): only a ledger that knows
// nothing of the account falls back on them.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "db/cache_db.h"
#include "logging/log.h"
#include "orchestrator/attachment_staging.h"
#include "orchestrator/coverage.h"
#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/range_closing.h"
#include "orchestrator/run_support.h"
#include "orchestrator/source_coverage.h"
#include "parse/parse_runs.h"
#include "parse/transformer.h"

namespace qm::orchestrator {

Result<SourceResult> run_mac_messages(const RunContext& ctx) {
  QM_TRY(check_run_token(ctx));

  const platform::UtcTime start =
      ctx.window_start && *ctx.window_start > window_floor() ? *ctx.window_start : window_floor();
  // The Mac's store shows its messages up to when it is read.
  const platform::UtcTime store_end = ctx.window_end ? *ctx.window_end : ctx.clock->now();
  std::optional<platform::LocalTime> parser_end;
  if (ctx.window_end) parser_end = reader_time(*ctx.window_end);

  const upload::IMessageSyncState server = QM_TRY(make_uploader(ctx).get_sync_state());
  const std::vector<InProgressRange> in_progress = in_progress_ranges(server.ranges);
  const CoverageWindows windows = mac_covered_windows(server.ranges);
  const CutoffMap cutoffs = mac_checkpoint_bounds(server.checkpoints);
  upload::UnheldMessages unheld(complete_windows_by_chat(server.ranges));
  std::set<std::string> server_chats;
  for (const auto& c : server.checkpoints) server_chats.insert(c.chat_id);

  if (ctx.cancel.is_cancelled()) return AppError::cancelled("Mac Messages: before parse");
  parse::MacParse parsed = QM_TRY(race_cancel<parse::MacParse>(
      [from = reader_time(start), parser_end, chat_ids = ctx.chat_ids, cancel = ctx.cancel] {
        return parse::parse_mac_messages_inner(from, parser_end, chat_ids, &cancel);
      },
      ctx.cancel, "Mac Messages: during parse", "Mac Messages parse task panicked: "));
  parse::ParseResult& r = parsed.result;
  // A damaged chat.db whose read stopped early: what was read is sent, but nothing the
  // run never read may be called held, nor its cursor moved past it.
  const bool damaged = r.ended_early;
  const std::uint64_t read_count = r.messages.size();

  SourceResult out;
  out.attempted = true;
  out.success = true;
  {
    const std::vector<platform::UtcTime> floors = mac_history_floor(start, server.ranges, r);
    if (!floors.empty()) {
      logging::warn("im_diag",
                    "Mac Messages: history floor — server holds older history than this Mac",
                    {{"chats", floors.size()}});
      out.history_floor = range_text(*std::min_element(floors.begin(), floors.end()));
    }
    out.history_floor_chats = floors.size();
  }

  const upload::GuidLedger ledger = QM_TRY(open_guid_ledger_for(ctx.user.id));
  clear_ledger_if_server_empty(ledger, !server.checkpoints.empty());
  const LedgerFiltered lf = QM_TRY(apply_guid_ledger(r, ledger, kSourceMac, server_chats));
  const std::int64_t cursor = ledger.mac_cursor().value_or(0);
  const bool ledger_blind = !ledger_knows_account(ledger);
  // The account's phone, as far as what this run may close goes: no window past what its
  // last whole read showed (when the person syncs one).
  const OtherSource phone = other_source(ctx, &ledger, kSourceBackup);
  // A message a phone run stored without hearing the answer may be on the service under
  // the phone's id: neither sent again under the Mac's nor called held.
  const std::uint64_t waiting =
      ledger_blind ? 0 : skip_unanswered(r, unanswered_stores(ledger, phone), unheld);
  platform::UtcTime range_end = store_end;
  if (phone.synced && phone.coverage && start < phone.coverage->to)
    range_end = std::min(range_end, phone.coverage->to);
  const upload::ImSyncRange range{range_text(range_end), range_text(start), false};
  // A Mac run that did not reach its end may have stored messages without hearing the
  // answer: the service holds them but their files and ledger rows never came. The run
  // after it sends every message the ledger lacks again (the service keeps one of each),
  // files and all. The mark stays until a run that read the whole window ends.
  const bool resumed = upload::resume_flag_or_set(ledger.mac_run_unfinished(), "Mac Messages");
  const bool whole_window = !ctx.chat_ids && !ctx.window_end && start == window_floor();
  if (auto m = ledger.set_mac_run_unfinished(true); !m)
    logging::warn("resync", "Mac Messages: unfinished-run mark write failed (non-fatal)",
                  {{"error", m.error().fmt()}});
  if (resumed)
    logging::warn("resync",
                  "Mac Messages: previous run did not finish \u2014 sending every message the "
                  "ledger lacks");
  // Every message the ledger lacks goes up; only a blind ledger trusts the service's
  // coverage to hold the phone's copies of what the Mac holds.
  if (ledger_blind && !resumed) {
    const parse::HandleTable handles = parse::make_handle_table(r.handles);
    const parse::ChatTable chats = parse::make_chat_table(r.chats);
    const MacFilterContext fctx{&lf.refill_ids, cursor, &windows, &cutoffs};
    const std::size_t before = r.messages.size();
    const std::unordered_set<std::int64_t> available = available_attachments(r);
    std::erase_if(r.messages, [&](const parse::MessageDto& m) {
      // Decided under the conversation it goes up in: its chat, or its handle when no
      // chat names it (as the transform groups it).
      const std::string key = parse::conversation_key(m, chats, handles);
      if (mac_keep_message(m, key, fctx)) return false;
      // Past the ledger already: unless a complete window holds it, a message the
      // service's cut-off or covered span drops is not shown stored.
      if (has_content_to_send(m, available)) unheld.note(key, m.date);
      return true;
    });
    retain_referenced_attachments(r);
    logging::info("im_diag", "Mac Messages: server-coverage date filter applied",
                  {{"messages_before", before},
                   {"messages_after", r.messages.size()},
                   {"attachments_after", r.attachments.size()}});
  }

  QM_TRY(prepare_attachments(ctx, r));
  out.media_not_staged = hold_open_unstaged(r, unheld);
  if (ctx.cancel.is_cancelled()) return AppError::cancelled("Mac Messages: before transform");
  std::vector<parse::ConversationUpload> conversations =
      parse::transform(r.messages, r.handles, r.chats, r.attachments, parsed.contacts);
  const std::uint64_t text_count = text_message_count(conversations);
  out.media_unresolved = unresolved_count(r.attachments);
  out.messages_waiting = waiting;
  out.messages_unreadable = hold_open_for_unreadable(r, unheld);
  const std::string cache_db = QM_TRY(db::cache_db_path());

  std::uint64_t uploaded = 0;
  std::uint64_t left_out = 0;
  if (!conversations.empty()) {
    upload::SyncService svc = QM_TRY(make_sync_service(ctx, cache_db, upload::kMacBackupLabel));
    svc = std::move(svc).with_ledger(ledger, ledger_entries(r, kSourceMac));
    auto sent = svc.forward_sync(conversations, r.attachments, 0, false, range, ctx.cancel);
    cleanup_attachments_dir();
    if (!sent) return std::move(sent).error();
    uploaded = *sent;
    left_out = hold_open_for(svc.left_out(), unheld);
  } else {
    upload::SyncService svc = QM_TRY(make_sync_service(ctx, cache_db, upload::kMacBackupLabel));
    upload::UploadedSet drained;
    QM_TRY(svc.drain_retry_queue(drained, ctx.cancel));
    uploaded = drained.size();
    // What the drain sent was staged by an earlier run; once nothing waits, those copies
    // of the user's messages go, as after any run.
    cleanup_attachments_dir();
  }

  // Messages whose only content was attachments the transform could not send: the
  // ledger remembers them so a phone backup holding the files sends them under this id.
  std::unordered_set<std::int64_t> sent_ids;
  for (const auto& c : conversations)
    for (const auto& m : c.messages) sent_ids.insert(m.message_id);
  std::vector<upload::LedgerEntry> photo_only;
  for (const auto& m : r.messages) {
    if (m.attachment_ids.empty() || !m.guid || sent_ids.count(m.rowid)) continue;
    photo_only.push_back(
        {*m.guid, kSourceMac, m.rowid, static_cast<std::int64_t>(m.attachment_ids.size()), 0});
  }
  if (auto rec = ledger.record(photo_only); !rec)
    logging::warn("im_ledger", "Mac Messages: recording photo-only messages failed",
                  {{"error", rec.error().fmt()}});
  if (damaged) return parse::damaged_store_error("chat.db", read_count);
  // A message the service refused as too large must be read again: the cursor stays.
  if (left_out > 0) {
    logging::warn("im_ledger", "Mac Messages: cursor kept — messages were left out as too large",
                  {{"left_out", left_out}});
  } else if (auto c = ledger.set_mac_cursor(parsed.max_rowid_shifted); !c) {
    logging::warn("im_ledger", "Mac Messages: cursor write failed", {{"error", c.error().fmt()}});
  }
  if (!resumed || whole_window) {
    if (auto m = ledger.set_mac_run_unfinished(false); !m)
      logging::warn("resync", "Mac Messages: unfinished-run mark clear failed (non-fatal)",
                    {{"error", m.error().fmt()}});
  }

  // Its own part recorded for the phone's runs, then what it may close: inside what the
  // phone's last whole read showed held.
  if (reads_whole_source(ctx, start)) record_coverage(ledger, kSourceMac, start, store_end, unheld);
  upload::UnheldMessages closing = unheld;
  limit_to_other(phone, closing);
  close_imessage_range(make_uploader(ctx), r.chats, r.handles, parsed.contacts, conversations,
                       chats_to_close(ctx, conversations), in_progress, range, closing, ctx.cancel);

  set_sent_counts(out, conversations, text_count, r.attachments.size(), uploaded);
  out.messages_new -= std::min(out.messages_new, left_out);
  out.messages_left_out = left_out;
  out.media_pending_retry = pending_retry_count(ctx.user.id);
  return out;
}

}  // namespace qm::orchestrator
