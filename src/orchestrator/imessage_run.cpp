// The forward iMessage run over a phone backup: read sms.db, drop what the service
// already holds (GUID ledger, per-chat cursors, complete windows), stage and prepare
// the attachments, upload, close the requested windows and complete the chats.
#include <map>
#include <set>
#include <thread>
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
#include "parse/discovery.h"
#include "parse/parse_runs.h"
#include "parse/transformer.h"
#include "platform/process.h"
#include "upload/im_checkpoint_store.h"

namespace qm::orchestrator {

namespace {

// What the service's sync state tells the forward run (all empty when unavailable).
struct ServerView {
  bool available = false;
  std::set<std::string> chats;
  std::map<std::string, std::int64_t> cursors;
  CoverageWindows windows;
  std::vector<InProgressRange> in_progress;
  // What the cursor filter drops that nothing shows the service holds.
  upload::UnheldMessages unheld;
};

// The per-chat cursor filter: keep what is newer than the chat's cursor, or outside
// the chat's complete windows, and every refill. What it drops has passed the ledger
// filter already: unless a complete window holds it, nothing shows the service has it.
void apply_cursor_filter(parse::ParseResult& r, const LedgerFiltered& lf, ServerView& sv,
                         bool ledger_blind) {
  const parse::HandleTable handles = parse::make_handle_table(r.handles);
  const parse::ChatTable chats = parse::make_chat_table(r.chats);
  const CursorFilterContext ctx{&lf.refill_ids, &lf.mac_chat_ids, &sv.cursors, &sv.windows,
                                ledger_blind};
  const std::unordered_set<std::int64_t> available = available_attachments(r);
  std::erase_if(r.messages, [&](const parse::MessageDto& m) {
    std::string key = parse::conversation_key(m, chats, handles);
    if (forward_cursor_keep(m, key, ctx)) return false;
    if (has_content_to_send(m, available)) sv.unheld.note(key, m.date);
    return true;
  });
  retain_referenced_attachments(r);
}

void log_chat_identity(const std::vector<parse::ConversationUpload>& conversations,
                       const ServerView& sv) {
  if (!sv.available) {
    logging::warn("im_chat_id",
                  "iMessage chat identity: /imessages/sync-state unavailable this run —            "
                  "  cannot tell NEW "
                  "from EXISTING (not reporting them as new)",
                  {{"total", conversations.size()}});
    return;
  }
  std::uint64_t fresh = 0;
  for (const auto& c : conversations) {
    const char* type = parse::chat_type_debug(c.chat_type);
    if (!sv.chats.empty() && sv.chats.count(c.chat_id)) {
      auto cur = sv.cursors.find(c.chat_id);
      if (cur != sv.cursors.end()) {
        logging::info("im_chat_id", "iMessage chat EXISTING — server already has this chatId",
                      {{"chat_id", c.chat_id},
                       {"name", c.name},
                       {"chat_type", type},
                       {"server_last_id", cur->second},
                       {"messages", c.messages.size()}});
      } else {
        logging::info("im_chat_id", "iMessage chat EXISTING — server already has this chatId",
                      {{"chat_id", c.chat_id},
                       {"name", c.name},
                       {"chat_type", type},
                       {"messages", c.messages.size()}});
      }
    } else {
      ++fresh;
      logging::info("im_chat_id", "iMessage chat NEW — first upload under this chatId",
                    {{"chat_id", c.chat_id},
                     {"name", c.name},
                     {"chat_type", type},
                     {"messages", c.messages.size()}});
    }
  }
  logging::info("im_chat_id", "iMessage chat identity summary",
                {{"total", conversations.size()},
                 {"new", fresh},
                 {"existing", conversations.size() - fresh},
                 {"server_known_chats", sv.chats.size()}});
}

// A run killed after it sent a chat's messages leaves the chat's window open, and the
// next run sends that chat nothing new (the ledger holds its messages), so none of its
// conversations would close the window: it would stay open for good. The backup's
// chats with an open window are therefore offered for closing too; the closing keeps
// only the windows the run shows held (each inside the run's, none of the chat's
// messages in it dropped unshown).
void add_open_backup_chats(std::set<std::string>& to_close,
                           const std::vector<parse::ChatDto>& chats,
                           const std::vector<InProgressRange>& in_progress) {
  std::set<std::string> open;
  for (const auto& r : in_progress) open.insert(r.chat_ref);
  for (const auto& c : chats)
    if (open.count(c.chat_identifier)) to_close.insert(c.chat_identifier);
}

}  // namespace

Result<SourceResult> run_imessage(const RunContext& ctx, const std::string& backup_path) {
  QM_TRY(check_run_token(ctx));

  std::int64_t server_last_id = 0;
  if (const auto* extra = imessage_extra(ctx.profile))
    server_last_id = phone_id(extra->last_imsg_id, extra->last_msg_id);
  const platform::UtcTime start =
      ctx.window_start ? std::max(*ctx.window_start, window_floor()) : window_floor();
  // The backup shows the phone's messages up to when it was made: the run's window ends
  // there at the latest, never at the run's clock.
  const upload::RunWindowEnd window = upload::run_window_end(
      start, ctx.window_end, parse::backup_made_at(backup_path), ctx.clock->now());
  const platform::UtcTime range_end = window.end;
  const upload::ImSyncRange range{range_text(range_end), range_text(start), false};
  std::optional<platform::LocalTime> parser_end;
  if (ctx.window_end) parser_end = reader_time(*ctx.window_end);
  const bool end_given = ctx.window_end.has_value();
  // Which backup this run reads, for what its whole read shows held.
  const std::optional<std::string> backup = parse::backup_identity(backup_path);

  // Reading the backup sends nothing and changes nothing of the run's state, so it starts
  // before the run's bookkeeping (see below).
  std::optional<StartedWork<parse::ImessageParse>> parse_task;
  if (!ctx.cancel.is_cancelled()) {
    parse_task.emplace(
        [backup_path, from = reader_time(start), parser_end, chat_ids = ctx.chat_ids,
         cancel = ctx.cancel]() -> Result<parse::ImessageParse> {
          return parse::parse_imessages_inner(backup_path, 0, std::nullopt, from, parser_end,
                                              chat_ids, &cancel);
        },
        "iMessage parse task panicked: ");
  }

  const std::string cache_db = QM_TRY(db::cache_db_path());
  auto checkpoint = upload::ImCheckpointStore::open(cache_db);
  const bool resumed = resume_flag_or_set(
      checkpoint ? checkpoint->read_forward_run(ctx.user.id) : Result<bool>(checkpoint.error()),
      "iMessage");
  if (resumed) {
    logging::warn("resync",
                  "iMessage forward: previous run did not finish — re-uploading the window (server "
                  "re-dedupes by "
                  "message_id)",
                  {{"server_last_imsg_id", server_last_id}});
  }
  if (checkpoint) {
    if (auto r = checkpoint->mark_forward_run_started(ctx.user.id); !r)
      logging::warn("resync", "iMessage forward: mark_forward_run_started failed (non-fatal)",
                    {{"error", r.error().fmt()}});
  }
  // The mark stands for the unfinished run's whole window, whose messages may be on the
  // service without their files or ledger rows. A run that found it set but re-sent only
  // some chats or a date window leaves it for a run that re-sends everything.
  const bool whole_window = !ctx.chat_ids && !end_given && start == window_floor();
  auto finish_mark = [&](const char* failed) {
    if (!checkpoint) return;
    if (resumed && !whole_window) {
      logging::info("resync",
                    "iMessage forward: resync mark kept \u2014 this run re-sent only some chats "
                    "or a date window");
      return;
    }
    if (auto c = checkpoint->clear_forward_run(ctx.user.id); !c)
      logging::warn("resync", failed, {{"error", c.error().fmt()}});
  };

  // The user's ledger is loaded while the service is asked for its sync state, and the
  // backup is read meanwhile from here on: none of them needs the others, and the reading
  // takes longest.
  std::optional<StartedWork<LedgerPreload>> ledger_task;
  if (parse_task)
    ledger_task.emplace(
        [user = ctx.user.id]() -> Result<LedgerPreload> { return preload_guid_ledger(user); },
        "GUID ledger preload panicked: ");

  ServerView sv;
  {
    auto state_r = make_uploader(ctx).get_sync_state();
    if (!state_r) {
      logging::warn("resync",
                    "iMessage forward: /imessages/sync-state fetch failed — uploading full window "
                    "(server dedups)",
                    {{"error", state_r.error().fmt()}});
    } else {
      sv.available = true;
      for (const auto& c : state_r->checkpoints) {
        sv.chats.insert(c.chat_id);
        if (c.last_id) sv.cursors[c.chat_id] = *c.last_id;
      }
      sv.windows = complete_windows_by_chat(state_r->ranges);
      sv.in_progress = in_progress_ranges(state_r->ranges);
      sv.unheld = upload::UnheldMessages(sv.windows);
    }
  }
  logging::info(kSyncAllTarget,
                "orchestrator: iMessage forward sync starting (per-chat lastId cursor)",
                {{"server_last_imsg_id", server_last_id},
                 {"resumed", resumed},
                 {"chats_with_cursor", sv.cursors.size()},
                 {"allowed_from_date", range_text(window_floor())},
                 {"user_to", ctx.window_end ? range_text(*ctx.window_end) : std::string()}});
  if (ctx.cancel.is_cancelled()) return AppError::cancelled("iMessage: before parse");

  parse::ImessageParse parsed = QM_TRY(parse_task->await(ctx.cancel, "iMessage: during parse"));
  parse::ParseResult& r = parsed.result;
  // A damaged sms.db whose read stopped early: what was read is sent, but nothing the
  // run never read may be called held.
  const bool damaged = r.ended_early;
  const std::uint64_t read_count = r.messages.size();
  {
    std::uint64_t outgoing = 0;
    for (const auto& m : r.messages)
      if (m.is_from_me) ++outgoing;
    logging::info(kSyncAllTarget, "orchestrator: iMessage parse complete",
                  {{"messages", r.messages.size()},
                   {"outgoing", outgoing},
                   {"incoming", r.messages.size() - outgoing},
                   {"attachments", r.attachments.size()}});
  }

  std::optional<upload::GuidLedger> ledger;
  std::optional<upload::LedgerRows> preloaded;
  {
    Result<LedgerPreload> pre = ledger_task->await(platform::CancellationToken(), "");
    Result<upload::GuidLedger> l =
        pre ? std::move(pre->ledger) : Result<upload::GuidLedger>(pre.error());
    if (l) {
      ledger = std::move(l).value();
      preloaded = std::move(pre->rows);
    } else {
      logging::warn("im_ledger",
                    "iMessage forward: GUID ledger unavailable — continuing without it",
                    {{"error", l.error().fmt()}});
    }
  }
  if (ledger && sv.available) {
    clear_ledger_if_server_empty(*ledger, !sv.chats.empty());
    // Rows read before a clear are gone from the ledger: look up what is left instead.
    if (sv.chats.empty()) preloaded.reset();
  }
  const std::map<std::string, std::uint64_t> photo_counts =
      backup_photo_counts(r, ledger ? &*ledger : nullptr, preloaded ? &*preloaded : nullptr);
  LedgerFiltered lf;
  if (ledger) {
    auto applied = apply_guid_ledger(
        r, *ledger, kSourceBackup,
        sv.available ? std::optional<std::set<std::string>>(sv.chats) : std::nullopt,
        preloaded ? &*preloaded : nullptr);
    if (applied) {
      lf = std::move(applied).value();
    } else {
      logging::warn("im_ledger",
                    "iMessage forward: GUID ledger lookup failed — continuing without it",
                    {{"error", applied.error().fmt()}});
    }
  }
  // A message the Mac's store sent without hearing the answer may be on the service under
  // the Mac's id: neither sent again under the phone's nor called held.
  const bool ledger_blind = !ledger || !ledger_knows_account(*ledger);
  // The account's Mac store as this run knows it: for what waits for it, and for what the
  // run may close once its messages are stored.
  const OtherSource mac = other_source(ctx, ledger ? &*ledger : nullptr, kSourceMac);
  const std::uint64_t waiting =
      ledger ? skip_unanswered(r, unanswered_stores(*ledger, mac), sv.unheld) : 0;
  // Not held through the upload; a whole backup's rows are let go on a thread of their
  // own while the run goes on.
  std::jthread release_preloaded;
  if (preloaded) release_preloaded = std::jthread([rows = std::move(*preloaded)] {});
  preloaded.reset();

  if (!sv.cursors.empty() && !resumed && !end_given) {
    const std::size_t before = r.messages.size();
    apply_cursor_filter(r, lf, sv, ledger_blind);
    logging::info(
        "im_diag",
        "iMessage forward: per-chat lastId filter applied (dropped already-synced messages)",
        {{"messages_before", before},
         {"messages_after", r.messages.size()},
         {"attachments_after", r.attachments.size()},
         {"chats_with_cursor", sv.cursors.size()}});
  }

  QM_TRY(prepare_attachments(ctx, r));
  const std::uint64_t not_staged = hold_open_unstaged(r, sv.unheld);
  if (ctx.cancel.is_cancelled()) return AppError::cancelled("iMessage: before transform");
  std::vector<parse::ConversationUpload> conversations =
      parse::transform(r.messages, r.handles, r.chats, r.attachments, parsed.contacts);
  const std::uint64_t text_count = text_message_count(conversations);
  logging::info("im_diag",
                "iMessage orchestrator: pipeline counts (this number = stats-page MESSAGES)",
                {{"parser_messages", r.messages.size()},
                 {"transformer_conversations", conversations.size()},
                 {"transformer_messages_out", text_count}});
  log_chat_identity(conversations, sv);
  const std::uint64_t unresolved = unresolved_count(r.attachments);
  const upload::GuidLedger* ledger_ptr = ledger ? &*ledger : nullptr;

  SourceResult out;
  out.attempted = true;
  out.success = true;
  out.media_unresolved = unresolved;
  out.messages_waiting = waiting;
  out.media_not_staged = not_staged;
  out.messages_unreadable = hold_open_for_unreadable(r, sv.unheld);
  // Once the run's messages are stored: its own part recorded for the Mac's runs, and
  // what it may close, inside what the Mac's last whole read showed held.
  auto closing_evidence = [&] {
    if (ledger && window.closable && reads_whole_source(ctx, start))
      record_coverage(*ledger, kSourceBackup, start, range_end, sv.unheld, backup);
    upload::UnheldMessages closing = sv.unheld;
    if (!window.closable) closing.hold_nothing();
    limit_to_other(mac, closing);
    return closing;
  };

  if (!conversations.empty()) {
    upload::SyncService svc = QM_TRY(make_sync_service(ctx, cache_db, backup_path));
    if (ledger) svc = std::move(svc).with_ledger(*ledger, ledger_entries(r, kSourceBackup));
    // From here on the run works from the conversations; the parsed rows they were made
    // from are not read again, and holding both through the upload doubles its memory.
    std::vector<parse::MessageDto>().swap(r.messages);
    // The freed rows' pages go back before the store body, a separate large block, is
    // built beside the heap.
    platform::return_free_memory();
    auto uploaded =
        svc.forward_sync(conversations, r.attachments, server_last_id, false, range, ctx.cancel);
    cleanup_attachments_dir();
    if (!uploaded) return std::move(uploaded).error();
    if (damaged) return parse::damaged_store_error("sms.db", read_count);
    const std::uint64_t left_out = hold_open_for(svc.left_out(), sv.unheld);
    finish_mark("iMessage forward: clear_forward_run failed (non-fatal)");
    const upload::UnheldMessages closing = closing_evidence();
    const upload::UploadService closer = make_uploader(ctx);
    std::vector<std::string> completed;
    for (const auto& c : conversations)
      if (!c.messages.empty()) completed.push_back(c.chat_id);
    for (const auto& [chat, e] :
         closer.mark_chats_sync_complete(held_chats(completed, closing, range)))
      logging::warn("sync_complete",
                    "iMessage: per-chat sync-complete failed (non-fatal; re-signalled next run)",
                    {{"error", e.fmt()}, {"chat_id", chat}});
    std::set<std::string> to_close = chats_to_close(ctx, conversations);
    if (!ctx.chat_ids) add_open_backup_chats(to_close, r.chats, sv.in_progress);
    close_imessage_range(closer, r.chats, r.handles, parsed.contacts, conversations, to_close,
                         sv.in_progress, range, closing, ctx.cancel);
    set_sent_counts(out, conversations, text_count, r.attachments.size(), *uploaded);
    out.messages_new -= std::min(out.messages_new, left_out);
    out.messages_left_out = left_out;
    out.media_pending_retry = pending_retry_count(ctx.user.id);
    out.photos_not_in_backup = mark_backup_gaps(ledger_ptr, photo_counts);
    return out;
  }

  const upload::UploadedSet drained = QM_TRY(drain_pending_retries(
      ctx, cache_db, backup_path,
      "iMessage forward: empty delta but retry queue non-empty — draining before completing"));
  if (damaged) {
    cleanup_attachments_dir();
    return parse::damaged_store_error("sms.db", read_count);
  }
  finish_mark("iMessage forward: clear_forward_run failed on empty delta (non-fatal)");
  const upload::UnheldMessages closing = closing_evidence();
  std::set<std::string> to_close;
  if (ctx.chat_ids) {
    to_close.insert(ctx.chat_ids->begin(), ctx.chat_ids->end());
  } else {
    add_open_backup_chats(to_close, r.chats, sv.in_progress);
  }
  const upload::UploadService closer = make_uploader(ctx);
  close_imessage_range(closer, r.chats, r.handles, parsed.contacts, conversations, to_close,
                       sv.in_progress, range, closing, ctx.cancel);
  for (const auto& [chat, e] : closer.mark_chats_sync_complete(
           held_chats({to_close.begin(), to_close.end()}, closing, range)))
    logging::warn("sync_complete",
                  "iMessage forward (empty delta): per-chat sync-complete failed (non-fatal; "
                  "re-signalled next run)",
                  {{"error", e.fmt()}, {"chat_id", chat}});
  cleanup_attachments_dir();
  out.media_new = drained.size();
  out.media_uploaded = drained.size();
  out.media_pending_retry = pending_retry_count(ctx.user.id);
  out.photos_not_in_backup = mark_backup_gaps(ledger_ptr, photo_counts);
  return out;
}

}  // namespace qm::orchestrator
