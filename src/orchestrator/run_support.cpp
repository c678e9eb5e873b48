#include "orchestrator/run_support.h"

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include "auth/user_profile_service.h"
#include "logging/log.h"
#include "media/attachment_processor.h"
#include "orchestrator/attachment_staging.h"
#include "parse/transformer.h"
#include "platform/authorized_call.h"
#include "upload/token_source.h"

namespace qm::orchestrator {

platform::UtcTime window_floor() {
  return platform::UtcTime(date::sys_days(date::year(1980) / 1 / 1));
}

std::string range_text(platform::UtcTime t) {
  return platform::format_rfc3339_utc(t, platform::FractionDigits::Auto,
                                      platform::UtcDesignator::PlusZeroZero);
}

platform::LocalTime reader_time(platform::UtcTime t) {
  return platform::LocalTime(t.time_since_epoch());
}

const auth::ExternalSourceExtraData* imessage_extra(const auth::UserProfileResponse* profile) {
  if (profile == nullptr || !profile->external_sources) return nullptr;
  for (const auto& s : *profile->external_sources)
    if (s.source_name == "imessages" && s.extra_data) return &*s.extra_data;
  return nullptr;
}

std::int64_t phone_id(std::optional<std::int32_t> primary, std::optional<std::int32_t> fallback) {
  const std::optional<std::int32_t> v = primary ? primary : fallback;
  if (!v || *v >= 1'000'000'000) return 0;
  return *v;
}

std::uint64_t text_message_count(const std::vector<parse::ConversationUpload>& conversations) {
  std::set<std::int64_t> ids;
  for (const auto& c : conversations)
    for (const auto& m : c.messages)
      if (!parse::is_content_effectively_empty(m.content)) ids.insert(m.message_id);
  return ids.size();
}

std::uint64_t chats_with_messages(const std::vector<parse::ConversationUpload>& conversations) {
  std::uint64_t n = 0;
  for (const auto& c : conversations)
    if (!c.messages.empty()) ++n;
  return n;
}

std::optional<std::string> oldest_message_at(
    const std::vector<parse::ConversationUpload>& conversations) {
  std::optional<platform::UtcTime> oldest;
  for (const auto& c : conversations) {
    for (const auto& m : c.messages) {
      auto t = platform::parse_rfc3339(m.timestamp);
      if (t && (!oldest || *t < *oldest)) oldest = *t;
    }
  }
  if (!oldest) return std::nullopt;
  return platform::format_rfc3339_utc(*oldest, platform::FractionDigits::None);
}

std::uint64_t hold_open_for(const std::vector<upload::LeftOutMessage>& left_out,
                            upload::UnheldMessages& unheld) {
  for (const auto& m : left_out) {
    if (auto t = platform::parse_rfc3339(m.timestamp)) {
      unheld.note_unshown(m.chat_id, *t);
    } else {
      logging::warn("resync", "left-out message with an unreadable time",
                    {{"message_id", m.message_id}});
    }
  }
  return left_out.size();
}

std::uint64_t hold_open_unstaged(const parse::ParseResult& r, upload::UnheldMessages& unheld) {
  std::unordered_set<std::int64_t> unstaged;
  for (const auto& a : r.attachments)
    if (a.source_path && !a.resolved_path &&
        parse::is_allowed_imessage_attachment(a.mime_type, a.filename))
      unstaged.insert(a.rowid);
  if (unstaged.empty()) return 0;
  const parse::HandleTable handles = parse::make_handle_table(r.handles);
  const parse::ChatTable chats = parse::make_chat_table(r.chats);
  for (const auto& m : r.messages)
    if (std::any_of(m.attachment_ids.begin(), m.attachment_ids.end(),
                    [&](std::int64_t id) { return unstaged.count(id) > 0; }))
      unheld.note_unshown(parse::conversation_key(m, chats, handles), m.date);
  return unstaged.size();
}

std::uint64_t hold_open_for_unreadable(const parse::ParseResult& r,
                                       upload::UnheldMessages& unheld) {
  if (r.unreadable.empty()) return 0;
  const parse::HandleTable handles = parse::make_handle_table(r.handles);
  const parse::ChatTable chats = parse::make_chat_table(r.chats);
  std::uint64_t unplaced = 0;
  for (const auto& u : r.unreadable) {
    if (u.place) {
      unheld.note_unshown(parse::conversation_key(*u.place, chats, handles), u.place->date);
    } else {
      ++unplaced;
    }
  }
  if (unplaced > 0) unheld.hold_nothing();
  logging::warn("resync",
                "iMessage: message rows that could not be read are left unsent \u2014 the windows "
                "that may hold them stay open",
                {{"unreadable", r.unreadable.size()}, {"unplaced", unplaced}});
  return r.unreadable.size();
}

void set_sent_counts(SourceResult& out, const std::vector<parse::ConversationUpload>& conversations,
                     std::uint64_t text_count, std::size_t attachments, std::uint64_t uploaded) {
  out.messages_synced = text_count;
  out.messages_new = text_count;
  out.media_synced = attachments;
  out.media_new = attachments;
  out.chats_synced = chats_with_messages(conversations);
  out.media_uploaded = uploaded;
  out.oldest_message_at = oldest_message_at(conversations);
}

std::set<std::string> chats_to_close(const RunContext& ctx,
                                     const std::vector<parse::ConversationUpload>& conversations) {
  if (ctx.chat_ids) return {ctx.chat_ids->begin(), ctx.chat_ids->end()};
  std::set<std::string> chats;
  for (const auto& c : conversations)
    if (!c.messages.empty()) chats.insert(c.chat_id);
  return chats;
}

Result<upload::UploadedSet> drain_pending_retries(const RunContext& ctx,
                                                  const std::string& cache_db,
                                                  const std::string& label, const char* log_text) {
  upload::UploadedSet drained;
  if (const std::uint64_t pending = pending_retry_count(ctx.user.id); pending > 0) {
    logging::info("resync", log_text, {{"pending", pending}});
    upload::SyncService svc = QM_TRY(make_sync_service(ctx, cache_db, label));
    QM_TRY(svc.drain_retry_queue(drained, ctx.cancel));
  }
  return drained;
}

std::uint64_t unresolved_count(const std::vector<parse::AttachmentDto>& attachments) {
  std::uint64_t n = 0;
  for (const auto& a : attachments)
    if (!a.resolved_path) ++n;
  return n;
}

RunUser bind_run_user(const state::AppState& st, std::string id) {
  auto tokens = std::make_shared<upload::UserBoundTokenSource>(st.auth, st.session, id);
  return RunUser{std::move(id), std::move(tokens)};
}

std::optional<std::string> signed_in_user(const state::AppState& st) {
  std::shared_lock lock(st.session->mu);
  if (!st.session->session) return std::nullopt;
  return st.session->session->user_id;
}

bool still_signed_in(const state::AppState& st, const RunUser& user) {
  return signed_in_user(st) == user.id;
}

AppError signed_out_error() {
  return AppError::auth(error::code::kAuthUnspecified,
                        "Auth: " + auth::AuthError::no_session().fmt());
}

Result<void> check_run_token(const RunContext& ctx) {
  if (auto t = ctx.user.tokens->current_token(); !t)
    return AppError::auth(error::code::kAuthUnspecified, "Auth: " + t.error().message());
  return {};
}

Result<void> post_sync_complete(const state::AppState& st, const RunUser& user,
                                auth::SyncSource source, bool is_complete) {
  return platform::call_with_refresh(
      [&] { return user.tokens->current_token(); },
      [&](const std::string& token) -> Result<void> {
        auto sent = st.profile->send_sync_complete_request(token, source, is_complete);
        if (!sent) return sent.error().to_app_error();
        return {};
      },
      [](const AppError& e) { return std::string_view(e.code()) == error::code::kNetHttp401; },
      [&](const std::string& refused) { return user.tokens->force_refresh(refused); },
      [&](const std::string& fresh) { user.tokens->report_retry_401(fresh); });
}

upload::UploadService make_uploader(const RunContext& ctx) {
  return upload::UploadService(ctx.state->http, ctx.state->auth->api_base(), ctx.user.tokens,
                               ctx.clock, ctx.jitter);
}

Result<void> prepare_attachments(const RunContext& ctx, parse::ParseResult& r) {
  r.attachments =
      QM_TRY(stage_im_attachments(std::move(r.attachments), r.attachments_root, ctx.cancel));
  if (r.attachments.empty()) return {};
  return media::process_attachments(
      *ctx.events, r.attachments,
      media::im_process_options(ctx.state->settings->get_image_processing_enabled()), ctx.cancel,
      "imessage");
}

Result<upload::SyncService> make_sync_service(const RunContext& ctx, const std::string& cache_db,
                                              const std::string& label) {
  upload::SyncService s = QM_TRY(
      upload::SyncService::create(ctx.events, make_uploader(ctx), cache_db, label, ctx.user.id));
  if (ctx.drain_timing) s.set_drain_timing(*ctx.drain_timing);
  s.set_tally(ctx.tally);
  return s;
}

}  // namespace qm::orchestrator
