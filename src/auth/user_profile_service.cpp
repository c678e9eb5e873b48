#include "auth/user_profile_service.h"

#include "auth/auth_service.h"
#include "auth/token_store.h"
#include "auth/user_context.h"
#include "logging/log.h"
#include "platform/authorized_call.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace qm::auth {
namespace {

constexpr const char* kProfileTarget = "auth::user_profile_service";

bool is_401(const AuthError& e) {
  return e.kind() == AuthError::Kind::SessionExpired ||
         (e.kind() == AuthError::Kind::Http && e.http_failure().status == std::uint16_t{401});
}

}  // namespace

const char* sync_source_name(SyncSource s) {
  return s == SyncSource::WhatsApp ? "whatsapp" : "imessages";
}

UserProfileService::UserProfileService(std::string api_base,
                                       std::shared_ptr<platform::HttpClient> http,
                                       std::shared_ptr<SessionSlot> session,
                                       std::shared_ptr<AuthService> auth)
    : api_base_(std::move(api_base)),
      http_(std::move(http)),
      session_(std::move(session)),
      auth_(std::move(auth)) {}

void UserProfileService::check_unauthorized(const AuthError& e) {
  if (e.kind() == AuthError::Kind::UserNotFound)
    auth_->handle_unauthorized(*session_, SessionExpiredReason::AccountDeleted);
}

AuthResult<UserProfileResponse> UserProfileService::send_profile_request(const std::string& token) {
  auto req = platform::HttpRequest::get(api_base_ + "users/profile");
  req.bearer_token = token;
  auto resp = http_->send(req);
  if (!resp) return AuthError::http(std::move(resp).error());
  if (resp->status == 401) {
    if (detect_session_reason(resp->body) == SessionExpiredReason::AccountDeleted)
      return AuthError::user_not_found();
    // The rejected token never goes into an error shown to the user.
    return AuthError::session_expired(
        "Profile 401: " +
        std::string(platform::trim_ascii(auth_service::redact_secrets(resp->body, {token}))));
  }
  if (resp->status == 410) return AuthError::user_not_found();
  if (resp->status >= 400 && resp->status <= 599)
    return AuthError::http(platform::failure_from_status(*resp));
  auto value = platform::parse_json_strict(resp->body);
  if (!value) {
    platform::HttpFailure f;
    f.description = "error decoding response body from " + platform::url_for_display(resp->url) +
                    ": " + value.error().message;
    f.causes.push_back({value.error().message, std::nullopt});
    return AuthError::http(std::move(f));
  }
  auto profile = parse_user_profile(*value);
  if (!profile) return AuthError::json(std::move(profile.error()));
  return std::move(*profile);
}

AuthResult<UserProfileResponse> UserProfileService::get_profile_raw() {
  return platform::call_with_refresh(
      [&] { return auth_->ensure_valid_token(*session_); },
      [&](const std::string& token) {
        auto sent = send_profile_request(token);
        if (!sent) check_unauthorized(sent.error());
        return sent;
      },
      is_401,
      [&](const std::string& refused) -> AuthResult<std::string> {
        logging::info(kProfileTarget,
                      "user_profile_service: profile fetch hit 401 — forcing token refresh and "
                      "retrying once");
        auto refreshed = auth_->refresh_with_mode(*session_, refused, RefreshMode::Forced);
        if (!refreshed)
          return AuthError::token_store("refresh_locked on profile 401: " +
                                        refreshed.error().fmt());
        return std::move(refreshed->access_token);
      },
      [&](const std::string& fresh) { auth_->report_retry_401(*session_, fresh); });
}

AuthResult<std::optional<UserProfileResponse>> UserProfileService::get_full_profile() {
  UserProfileResponse profile = QM_TRY(get_profile_raw());
  std::optional<TokenSession> changed;
  {
    std::unique_lock lock(session_->mu);
    if (session_->session) {
      TokenSession& s = *session_->session;
      bool dirty = false;
      if (!s.user_id && profile.id && !profile.id->empty()) {
        user_context::set_user_id(*profile.id);
        s.user_id = *profile.id;
        dirty = true;
      }
      if (!s.user_name) {
        std::string name;
        for (const auto* part : {&profile.first_name, &profile.last_name}) {
          if (!*part || (*part)->empty()) continue;
          if (!name.empty()) name += ' ';
          name += **part;
        }
        if (!name.empty()) {
          user_context::set_user_name(name);
          s.user_name = std::move(name);
          dirty = true;
        }
      }
      if (dirty) changed = s;
    }
  }
  if (changed) {
    auto saved = TokenStore::save_async(std::move(*changed));
    if (!saved) {
      logging::warn(kProfileTarget, "TokenStore::save after profile fetch failed",
                    {{"error", logging::display(saved.error().fmt())}});
    }
  }
  return std::optional<UserProfileResponse>{std::move(profile)};
}

AuthResult<void> UserProfileService::send_sync_complete_request(const std::string& token,
                                                                SyncSource source,
                                                                bool is_complete) {
  platform::Json body = platform::Json::object();
  body["source"] = sync_source_name(source);
  body["is_complete"] = is_complete;
  auto req = platform::HttpRequest::post_json(
      api_base_ + sync_source_name(source) + "/sync_complete", platform::dump_json(body));
  req.bearer_token = token;
  auto resp = http_->send(req);
  if (!resp) return AuthError::http(std::move(resp).error());
  const std::string preview =
      auth_service::preview(auth_service::redact_secrets(resp->body, {token}));
  const std::string src = sync_source_name(source);
  const std::string flag = is_complete ? "true" : "false";
  std::initializer_list<logging::Field> fields = {{"source", src},
                                                  {"phase", "post_after"},
                                                  {"is_complete", is_complete},
                                                  {"status", resp->status},
                                                  {"body_preview", preview}};
  if (resp->status >= 400 && resp->status <= 599) {
    logging::warn("sync_complete",
                  "sync_complete POST failed — " + src + " sync_complete=" + flag +
                      " returned HTTP " + std::to_string(resp->status),
                  fields);
    return AuthError::http(platform::failure_from_status(*resp));
  }
  logging::info("sync_complete",
                "sync_complete POST ok — " + src + " sync_complete set to " + flag + " (HTTP " +
                    std::to_string(resp->status) + ")",
                fields);
  return {};
}

AuthResult<void> UserProfileService::update_sync_complete(SyncSource source, bool is_complete) {
  const std::string token = QM_TRY(auth_->ensure_valid_token(*session_));
  auto first = send_sync_complete_request(token, source, is_complete);
  if (first) return first;
  AuthError e = std::move(first).error();
  if (!(e.kind() == AuthError::Kind::Http && e.http_failure().status == std::uint16_t{401}))
    return e;

  logging::info(kProfileTarget,
                "user_profile_service: update_sync_complete hit 401 — forcing token refresh and "
                "retrying once");
  auto refreshed = auth_->refresh_with_mode(*session_, token, RefreshMode::Forced);
  if (!refreshed)
    return AuthError::token_store("refresh_locked on sync_complete 401: " +
                                  refreshed.error().fmt());
  auto second = send_sync_complete_request(refreshed->access_token, source, is_complete);
  if (second) return second;
  AuthError e2 = std::move(second).error();
  if (e2.kind() == AuthError::Kind::Http && e2.http_failure().status == std::uint16_t{401}) {
    auth_->report_retry_401(*session_, refreshed->access_token);
  }
  check_unauthorized(e2);
  return e2;
}

}  // namespace qm::auth
