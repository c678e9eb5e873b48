// The forward WhatsApp run: scope from the service's cursors, parse, stage, transform,
// upload (messages, media, retries), then close the window and mark chats complete.
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "logging/log.h"
#include "parse/discovery.h"
#include "upload/sync_state.h"
#include "whatsapp/wa_checkpoint_store.h"
#include "whatsapp/wa_media.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_range_closing.h"
#include "whatsapp/wa_run_steps.h"
#include "whatsapp/wa_staging.h"
#include "whatsapp/wa_sync_service.h"
#include "whatsapp/wa_transformer.h"

namespace qm::whatsapp {

using platform::UtcTime;

namespace {

constexpr const char* kForwardTarget = "whatsapp::wa_forward_run";

struct ForwardScope {
  CoverageWindows windows;
  std::vector<OpenRange> open;
  std::map<std::string, UtcTime> cursors;  // chat JID -> syncedThrough
  // Chat JID -> the highest message key (Z_PK) the service reports for the chat's ranges;
  // `last_key` (the account's highest, from the profile; 0: none) for a chat without one.
  std::map<std::string, std::int64_t> keys;
  std::int64_t last_key = 0;
  // Chat JID -> its complete windows that report a highest key, with that key.
  std::map<std::string, std::vector<std::pair<upload::CoverageWindow, std::int64_t>>> window_keys;
  // What the cursor skip drops that nothing shows the service holds.
  upload::UnheldMessages unheld;
  // Messages whose media an earlier run set aside: read again whatever the cursors say.
  std::set<WaCheckpointStore::MessageKey> stage_again;

  // Whether `z_pk` lies above every key the service reports holding of the chat.
  bool above_keys(const std::string& jid, std::int64_t z_pk) const {
    auto it = keys.find(jid);
    const std::int64_t key = it == keys.end() ? last_key : it->second;
    return key > 0 && z_pk > key;
  }
  // Whether a row dated `t` came after every complete window holding its date was sent:
  // its key lies above the highest key of each of them that reports one (and one does).
  // Keys grow as rows reach the phone, so no such window's run can have read it; a later
  // window holding a higher key was sent after the row was there and speaks for it.
  bool after_its_windows(const std::string& jid, UtcTime t, std::int64_t z_pk) const {
    auto it = window_keys.find(jid);
    if (it == window_keys.end()) return false;
    bool any = false;
    for (const auto& [w, key] : it->second) {
      if (t < w.first || w.second <= t) continue;
      if (z_pk <= key) return false;
      any = true;
    }
    return any;
  }
};

ForwardScope scope_from(const WaSyncState& state) {
  ForwardScope s;
  s.windows = complete_windows_by_chat(state.ranges);
  s.open = open_ranges(state);
  s.unheld = upload::UnheldMessages(s.windows);
  s.cursors = synced_through_by_chat(state);
  for (const auto& r : state.ranges) {
    if (!r.last_msg_id) continue;
    auto [it, fresh] = s.keys.emplace(r.chat_ref, *r.last_msg_id);
    if (!fresh) it->second = std::max(it->second, *r.last_msg_id);
    for (const auto& [chat, ws] : complete_windows_by_chat({r}))
      for (const auto& w : ws) s.window_keys[chat].emplace_back(w, *r.last_msg_id);
  }
  return s;
}

// Drops the messages the service holds: at or before the chat's effective cursor,
// unless the chat's complete windows leave the date uncovered. A cursor says only how
// far the service's newest message reaches: what it drops outside the complete windows
// is not shown stored. A row whose key is above every key the service holds of its chat,
// or above the keys of every complete window holding its date, is new to it whatever its
// date (a message that reached the phone late, dated inside history already closed): it
// is never dropped.
void skip_synced(WaParseResult& parsed, ForwardScope& scope) {
  std::unordered_map<std::int64_t, std::string> jid_of;
  for (const auto& s : parsed.sessions) jid_of[s.z_pk] = s.contact_jid;
  upload::KnownMessages known;
  for (const auto& m : parsed.messages)
    known.insert({std::to_string(m.chat_session), platform::utc_to_apple_seconds(m.date)});
  std::unordered_map<std::string, UtcTime> effective;
  const auto zone = platform::process_time_zone();
  for (const auto& s : parsed.sessions) {
    auto c = scope.cursors.find(s.contact_jid);
    if (c == scope.cursors.end()) continue;
    const platform::LocalTime naive(c->second.time_since_epoch());
    const auto chosen = upload::resolve_server_cursor(naive, known, std::to_string(s.z_pk), zone,
                                                      platform::RepeatedTime::Earliest);
    effective[s.contact_jid] = UtcTime(chosen.time_since_epoch());
  }
  const std::size_t before = parsed.messages.size();
  std::set<std::int64_t> kept;
  std::erase_if(parsed.messages, [&](const WaMessageDto& m) {
    auto jid = jid_of.find(m.chat_session);
    bool keep = true;
    if (jid != jid_of.end() && !scope.stage_again.count({jid->second, m.z_pk})) {
      auto cur = effective.find(jid->second);
      if (cur != effective.end() && m.date <= cur->second &&
          !scope.above_keys(jid->second, m.z_pk) &&
          !scope.after_its_windows(jid->second, m.date, m.z_pk)) {
        keep = outside_synced_windows(scope.windows, jid->second, m.date);
        // Dropped in a chat without complete windows: only the cursor speaks for it.
        if (!keep && !scope.windows.count(jid->second)) scope.unheld.note(jid->second, m.date);
      }
    }
    if (keep) kept.insert(m.z_pk);
    return !keep;
  });
  std::erase_if(parsed.media_items,
                [&](const WaMediaItemDto& i) { return !kept.count(i.message); });
  logging::info(
      kWaDiag,
      "WA forward: per-chat syncedThrough filter applied (dropped already-synced messages)",
      {{"messages_before", before},
       {"messages_after", parsed.messages.size()},
       {"chats_with_cursor", effective.size()}});
}

std::set<std::string> selection_set(const std::optional<std::vector<std::string>>& chat_ids) {
  std::set<std::string> out;
  if (chat_ids) out.insert(chat_ids->begin(), chat_ids->end());
  return out;
}

// A run killed after it sent a chat's messages leaves the chat's window open, and the
// next run (resumed: it sends the whole window again) finds nothing new for that chat,
// so no conversation of it would close the window: it would stay open for good. The
// backup's chats with an open window are therefore offered for closing too; the
// closing keeps only the windows the run shows held (each inside the run's, none of
// the chat's messages in it skipped unshown).
void add_open_backup_chats(std::set<std::string>& closing,
                           const std::vector<WaSessionDto>& sessions,
                           const std::vector<OpenRange>& open) {
  std::set<std::string> open_chats;
  for (const auto& r : open) open_chats.insert(r.chat_ref);
  for (const auto& s : sessions)
    if (open_chats.count(s.contact_jid)) closing.insert(s.contact_jid);
}

}  // namespace

Result<WaRunResult> run_whatsapp(const WaRunContext& ctx, const auth::UserProfileResponse& profile,
                                 const std::string& backup_root,
                                 const std::optional<std::vector<std::string>>& chat_ids,
                                 std::optional<UtcTime> from, std::optional<UtcTime> to,
                                 const platform::CancellationToken& cancel) {
  if (auto t = ctx.tokens->current_token(); !t)
    return AppError::auth(error::code::kAuthUnspecified, "Auth: " + t.error().fmt());
  const std::int64_t server_last_wa_pk = profile_wa_pk(profile, "last_wamsg_id");

  const UtcTime window_start = from && *from > kEarliestWindowStart ? *from : kEarliestWindowStart;
  // The backup shows the phone's messages up to when it was made: the run's window ends
  // there at the latest, never at the run's clock.
  const upload::RunWindowEnd end = upload::run_window_end(
      window_start, to, parse::backup_made_at(backup_root),
      std::chrono::time_point_cast<std::chrono::nanoseconds>(ctx.clock->now()));
  const bool explicit_end = to.has_value();
  const SyncRangeUpload window = window_record(window_start, end.end);

  std::optional<WaCheckpointStore> checkpoints;
  Result<bool> flag = false;
  if (auto opened = WaCheckpointStore::open(ctx.cache_db_path)) {
    checkpoints.emplace(std::move(opened).value());
    flag = checkpoints->read_forward_run(ctx.user_id);
  } else {
    flag = std::move(opened).error();
  }
  const bool resumed = resume_flag_or_set(flag, "WhatsApp");
  if (resumed) {
    logging::warn(kWaDiag,
                  "WA forward: previous run did not finish — re-uploading the window (server "
                  "re-dedupes by stanza_id)",
                  {{"server_last_wa_pk", server_last_wa_pk}});
  }
  // The mark stands for the unfinished run's whole window, whose messages may be on the
  // service without their media or a closed window. A run that found it set but re-sent
  // only some chats or a date window leaves it for a run that re-sends everything. It is
  // cleared only once the window's closing and the chats' completions went through: a run
  // stopped before leaves its window open, and only a run that sends that window again
  // (the service dedups) can show the service holds it; nothing local records what it sent.
  const bool whole_window = !chat_ids && !explicit_end && window_start == kEarliestWindowStart;
  auto finish_mark = [&](bool closed, const char* failed) {
    if (!checkpoints) return;
    if (resumed && !whole_window) {
      logging::info(kWaDiag,
                    "WA forward: resync mark kept \u2014 this run re-sent only some chats or a "
                    "date window");
      return;
    }
    if (!closed) {
      logging::info(kWaDiag,
                    "WA forward: resync mark kept \u2014 the window's closing or a chat's "
                    "completion did not go through");
      return;
    }
    if (auto r = checkpoints->clear_forward_run(ctx.user_id); !r)
      logging::warn(kWaDiag, failed, {{"error", r.error().fmt()}});
  };

  auto copy = QM_TRY(wa_parser::copy_chat_storage(backup_root));
  if (!copy) {
    logging::info(kForwardTarget,
                  "orchestrator: WhatsApp not in backup (ChatStorage.sqlite missing)");
    return WaRunResult{};
  }

  ForwardScope scope;
  {
    const WaUploadService probe(ctx.http, ctx.api_base, ctx.tokens, ctx.clock, ctx.jitter);
    if (auto state = probe.get_sync_state()) {
      scope = scope_from(*state);
      scope.last_key = server_last_wa_pk;
    } else {
      logging::warn(kWaDiag,
                    "WA forward: /whatsapp/sync-state fetch failed — flooring every chat on the "
                    "eligibility window "
                    "(server dedups the overlap)",
                    {{"error", state.error().fmt()}});
    }
  }
  scope.stage_again = media_to_stage_again(ctx);
  logging::info(kForwardTarget,
                "orchestrator: WhatsApp forward sync starting (per-chat syncedThrough cursor)",
                {{"server_last_wa_pk", server_last_wa_pk},
                 {"resumed", resumed},
                 {"chats_with_cursor", scope.cursors.size()}});
  if (checkpoints) {
    if (auto r = checkpoints->mark_forward_run_started(ctx.user_id); !r)
      logging::warn(kWaDiag, "WA forward: mark_forward_run_started failed (non-fatal)",
                    {{"error", r.error().fmt()}});
  }
  if (cancel.is_cancelled()) return AppError::cancelled("WhatsApp: before parse");

  WaParseArgs args;
  args.backup_root = backup_root;
  args.from_date = platform::LocalTime(window_start.time_since_epoch());
  // Only an explicit end bounds the reader: "now" would drop messages dated later by
  // a skewed clock, which the next run's cursor would then skip.
  if (explicit_end) args.max_apple_secs = last_second_before(*to);
  args.selected_jids = chat_ids;
  WaParseResult parsed =
      QM_TRY(parse_in_background(std::move(*copy), std::move(args), cancel,
                                 {"WhatsApp: during parse", "WhatsApp parse task panicked: "}));
  log_parse_complete(parsed, true);
  // A damaged store whose read stopped early: what was read is sent, but nothing the run
  // never read may be called held, and the resync mark stays.
  const bool damaged = parsed.ended_early;
  const std::uint64_t read_count = parsed.messages.size();

  if (!scope.cursors.empty() && !resumed && !explicit_end) skip_synced(parsed, scope);
  // A backup whose time is unknown, or a window past it, shows nothing held.
  if (!end.closable) scope.unheld.hold_nothing();
  const std::uint64_t unreadable = hold_open_for_unreadable(parsed, scope.unheld);

  QM_TRY(prepare_media(ctx, parsed, cancel));
  const UnstagedMedia unstaged = unstaged_media(parsed);
  for (const auto& [jid, date] : unstaged.messages) scope.unheld.note_unshown(jid, date);
  remember_unstaged(ctx, parsed, unstaged);
  if (cancel.is_cancelled()) return AppError::cancelled("WhatsApp: before transform");
  StoreSlice slice = store_slice(parsed);
  // Everything later steps read of the rows is in the slice; only the chats stay.
  std::vector<WaMessageDto>().swap(parsed.messages);
  std::vector<WaMediaItemDto>().swap(parsed.media_items);

  const std::set<std::string> selected = selection_set(chat_ids);
  if (slice.conversations.empty()) {
    // Nothing new: drain what waits, complete the window for the selected chats.
    WaRunResult result;
    result.messages_unreadable = unreadable;
    result.media_synced = slice.media_count;
    result.media_unresolved = slice.unresolved;
    result.media_not_staged = unstaged.files;
    WaConfirmedSet confirmed;
    if (const std::int64_t pending = pending_media(ctx); pending > 0) {
      logging::info(
          kWaDiag, "WA forward: empty delta but retry queue non-empty — draining before completing",
          {{"pending", pending}});
      auto service = QM_TRY(make_sync_service(ctx));
      QM_TRY(service.drain_retry_queue(confirmed, cancel));
    }
    if (damaged) {
      cleanup_wa_media_dir(ctx.cache_db_path);
      return parse::damaged_store_error("ChatStorage.sqlite", read_count);
    }
    result.media_new = confirmed.size();
    const WaUploadService client(ctx.http, ctx.api_base, ctx.tokens, ctx.clock, ctx.jitter);
    std::set<std::string> closing = selected;
    if (!chat_ids) add_open_backup_chats(closing, parsed.sessions, scope.open);
    bool closed =
        close_whatsapp_range(client, parsed, {}, closing, scope.open, window, scope.unheld, cancel);
    for (const auto& jid : selected) {
      if (!scope.unheld.holds(jid, window.target_from, window.target_to)) continue;
      if (auto r = client.mark_chat_sync_complete(jid); !r) {
        closed = false;
        logging::warn("sync_complete",
                      "WhatsApp forward (empty delta): per-chat sync-complete failed (non-fatal; "
                      "re-signalled next run)",
                      {{"error", r.error().fmt()}, {"chat_jid", jid}});
      }
    }
    finish_mark(closed, "WA forward: clear_forward_run failed on empty delta (non-fatal)");
    cleanup_wa_media_dir(ctx.cache_db_path);
    result.media_pending_retry = static_cast<std::uint64_t>(pending_media(ctx));
    return result;
  }

  auto service = QM_TRY(make_sync_service(ctx));
  std::vector<WaLeftOutMessage> left_out;
  auto sent = forward_sync(service, slice, window, cancel, &left_out);
  cleanup_wa_media_dir(ctx.cache_db_path);
  if (!sent) return std::move(sent).error();
  if (damaged) return parse::damaged_store_error("ChatStorage.sqlite", read_count);
  hold_open_for(left_out, scope.unheld);

  const WaUploadService client(ctx.http, ctx.api_base, ctx.tokens, ctx.clock, ctx.jitter);
  std::set<std::string> closing = selected;
  std::vector<WaConversationUpload> heads;
  heads.reserve(slice.conversations.size());
  bool closed = true;
  for (const auto& c : slice.conversations) {
    heads.push_back(c.head);
    if (c.messages == 0) continue;
    if (!chat_ids) closing.insert(c.head.chat_id);
    if (!scope.unheld.holds(c.head.chat_id, window.target_from, window.target_to)) continue;
    if (auto r = client.mark_chat_sync_complete(c.head.chat_id); !r) {
      closed = false;
      logging::warn("sync_complete",
                    "WhatsApp: per-chat sync-complete failed (non-fatal; re-signalled next run)",
                    {{"error", r.error().fmt()}, {"chat_jid", c.head.chat_id}});
    }
  }
  if (!chat_ids) add_open_backup_chats(closing, parsed.sessions, scope.open);
  if (!close_whatsapp_range(client, parsed, heads, closing, scope.open, window, scope.unheld,
                            cancel))
    closed = false;
  if (left_out.empty()) {
    finish_mark(closed, "WA forward: clear_forward_run failed (non-fatal)");
  } else {
    // The cursors skip what the service refused: the mark makes the next run send the
    // window again, so each later run tries those messages again.
    logging::info(kWaDiag,
                  "WA forward: resync mark kept \u2014 messages were left out as too large",
                  {{"left_out", left_out.size()}});
  }

  WaRunResult result;
  result.messages_unreadable = unreadable;
  result.messages_synced = slice.text_messages;
  result.messages_new =
      slice.text_messages - std::min<std::uint64_t>(slice.text_messages, left_out.size());
  result.messages_left_out = left_out.size();
  result.media_synced = slice.media_count;
  result.media_new = slice.media_count;
  result.chats_synced = slice.conversations.size();
  result.media_unresolved = slice.unresolved;
  result.media_not_staged = unstaged.files;
  result.media_pending_retry = static_cast<std::uint64_t>(pending_media(ctx));
  result.messages_uploaded = sent->first;
  result.media_uploaded = sent->second;
  result.oldest_message_at = slice.oldest_message_at;
  return result;
}

}  // namespace qm::whatsapp
