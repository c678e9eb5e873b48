#include "auth/auth_service.h"

#include <unistd.h>

#include <climits>
#include <limits>

#include "auth/token_store.h"
#include "auth/user_context.h"
#include "logging/log.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace qm::auth {
namespace {

constexpr const char* kTarget = "auth::auth_service";
constexpr const char* kRefreshEndpoint = "v2/users/refresh";

// An answer that arrived but cannot be used: reported like a body that failed to decode.
platform::HttpFailure decode_failure(const platform::HttpResponse& r, std::string_view what) {
  platform::HttpFailure f;
  f.description = "error decoding response body from " + platform::url_for_display(r.url) + ": " +
                  std::string(what);
  f.causes.push_back({std::string(what), std::nullopt});
  return f;
}

bool ends_session(const AuthError& e) {
  switch (e.kind()) {
    case AuthError::Kind::SessionExpired:
    case AuthError::Kind::UserNotFound:
      return true;
    case AuthError::Kind::Http:
      return e.http_failure().status == std::uint16_t{401};
    default:
      return false;
  }
}

}  // namespace

// ---- helpers

namespace auth_service {

std::optional<platform::UtcTime> calculate_expiry(std::optional<std::int64_t> expires_in,
                                                  platform::UtcTime now) {
  const __int128 secs = expires_in.value_or(3600);
  const __int128 ns = static_cast<__int128>(now.time_since_epoch().count()) + secs * 1'000'000'000;
  if (ns > std::numeric_limits<std::int64_t>::max() ||
      ns < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return platform::UtcTime(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    std::string next;
    std::size_t pos = 0;
    while (true) {
      const auto at = out.find(secret, pos);
      if (at == std::string::npos) break;
      next.append(out, pos, at - pos);
      next += "[REDACTED]";
      pos = at + secret.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string preview(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

}  // namespace auth_service

// ---- AuthService

AuthService::AuthService(std::string api_base, std::shared_ptr<SettingsService> settings,
                         std::shared_ptr<platform::HttpClient> http,
                         std::shared_ptr<AuthCoordinator> coordinator,
                         std::shared_ptr<platform::Clock> clock)
    : api_base_(std::move(api_base)),
      settings_(std::move(settings)),
      http_(std::move(http)),
      coordinator_(std::move(coordinator)),
      clock_(clock ? std::move(clock) : platform::system_clock()) {}

RefreshTimes AuthService::refresh_times() const {
  std::lock_guard lock(refresh_mu_);
  return times_;
}

std::string AuthService::current_hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "unknown";
  buf[HOST_NAME_MAX] = '\0';
  std::string name(buf);
  if (!platform::valid_utf8(name)) return "unknown";
  return name;
}

void AuthService::handle_unauthorized(SessionSlot& session, SessionExpiredReason reason) {
  if (coordinator_) coordinator_->handle_session_expired(session, reason);
}

void AuthService::handle_unauthorized_of(SessionSlot& session, SessionExpiredReason reason,
                                         const std::optional<std::string>& user_id) {
  if (coordinator_) coordinator_->end_session_of(session, reason, user_id);
}

AuthResult<std::string> AuthService::ensure_valid_token(SessionSlot& slot) {
  std::optional<TokenSession> snapshot;
  {
    std::shared_lock lock(slot.mu);
    snapshot = slot.session;
  }
  if (!snapshot) return AuthError::no_session();
  if (snapshot->expires_utc > clock_->now() + kExpiryMargin) return snapshot->access_token;

  auto refreshed = refresh_with_mode(slot, std::nullopt, RefreshMode::Normal);
  if (refreshed) return refreshed->access_token;
  const AuthError& e = refreshed.error();
  // After a sign-out (or a new sign-in) the old token belongs to nobody: never hand it out.
  if (ends_session(e) || e.kind() == AuthError::Kind::NoSession) return e;
  logging::warn(kTarget, "refresh failed non-fatally; falling back to current access token",
                {{"error", logging::display(e.fmt())}});
  return snapshot->access_token;
}

AuthResult<TokenSession> AuthService::refresh_with_mode(SessionSlot& slot,
                                                        std::optional<std::string> rejected,
                                                        RefreshMode mode) {
  return refresh_inner(slot, std::move(rejected), mode, false);
}

AuthResult<TokenSession> AuthService::refresh_inner(SessionSlot& slot,
                                                    std::optional<std::string> rejected,
                                                    RefreshMode mode, bool repetition) {
  std::unique_lock refresh_lock(refresh_mu_);
  std::optional<TokenSession> snapshot;
  {
    std::shared_lock lock(slot.mu);
    snapshot = slot.session;
  }
  if (!snapshot) return AuthError::no_session();

  // Rejected twice: the token a forced refresh handed out was refused again, by the
  // request repeated with it or right after that refresh. A token that has served
  // since and is then refused early is refused for the first time: it is renewed.
  const bool just_forced =
      times_.last_forced_at && clock_->monotonic() - *times_.last_forced_at < kForcedReuseWindow;
  if (rejected && times_.last_forced_token && *times_.last_forced_token == *rejected &&
      (repetition || just_forced) && snapshot->access_token == *rejected &&
      snapshot->expires_utc > clock_->now() + kExpiryMargin) {
    times_.last_forced_token.reset();
    times_.last_forced_at.reset();
    refresh_lock.unlock();
    logging::warn(kTarget, "server rejected a token issued after a 401 — signing out");
    user_context::clear_session();
    handle_unauthorized(slot, SessionExpiredReason::Expired);
    return AuthError::session_expired("The server rejected a freshly refreshed token.");
  }

  if (mode == RefreshMode::Forced) {
    if (times_.last_success && clock_->monotonic() - *times_.last_success < kForcedReuseWindow) {
      times_.last_forced_token = snapshot->access_token;
      times_.last_forced_at = clock_->monotonic();
      return *snapshot;
    }
  } else if (snapshot->expires_utc > clock_->now() + kExpiryMargin) {
    return *snapshot;
  }

  if (times_.last_failure && clock_->monotonic() - *times_.last_failure < kFailureBackoff) {
    return AuthError::token_store("token refresh backing off after a recent failure");
  }

  auto result = refresh(*snapshot);
  if (!result) {
    AuthError e = std::move(result).error();
    if (ends_session(e)) {
      user_context::clear_session();
      handle_unauthorized(slot, e.kind() == AuthError::Kind::UserNotFound
                                    ? SessionExpiredReason::AccountDeleted
                                    : SessionExpiredReason::Expired);
      return e;
    }
    times_.last_failure = clock_->monotonic();
    return e;
  }

  times_.last_success = clock_->monotonic();
  times_.last_failure.reset();
  if (mode == RefreshMode::Forced) {
    times_.last_forced_token = result->access_token;
    times_.last_forced_at = times_.last_success;
  }

  std::unique_lock write(slot.mu);
  if (slot.session && slot.session->refresh_token == snapshot->refresh_token) {
    slot.session = *result;
    // Saved under the write lock so a sign-out cannot come between the swap and the save.
    auto saved = TokenStore::save_async(*result);
    if (!saved) {
      logging::warn(kTarget,
                    "token refreshed but keyring save failed — next launch may need sign-in",
                    {{"error", logging::display(saved.error().fmt())}});
    }
    write.unlock();
    logging::info(kTarget, "token refreshed");
    return std::move(*result);
  }
  logging::info(kTarget,
                "token refresh discarded — session changed (logout/login) while refreshing");
  write.unlock();
  return AuthError::no_session();
}

void AuthService::report_retry_401(SessionSlot& slot, const std::string& rejected) {
  (void)refresh_inner(slot, rejected, RefreshMode::Forced, true);
}

AuthResult<TokenSession> AuthService::refresh(const TokenSession& snap) {
  if (!snap.session_id) {
    return AuthError::session_expired("No session_id on persisted session — please sign in again.");
  }
  platform::Json body = platform::Json::object();
  body["device_id"] = snap.device_id;
  body["refresh_token"] = snap.refresh_token;
  body["session_id"] = *snap.session_id;
  auto req =
      platform::HttpRequest::post_json(api_base_ + kRefreshEndpoint, platform::dump_json(body));
  req.bearer_token = snap.access_token;
  auto resp = http_->send(req);
  if (!resp) return AuthError::http(std::move(resp).error());

  if (resp->is_success()) {
    auto parsed = parse_refresh_response(resp->body);
    if (!parsed) return AuthError::http(decode_failure(*resp, parsed.error()));
    if (!parsed->access_token || parsed->access_token->empty())
      return AuthError::empty_field("access_token");
    auto expiry = auth_service::calculate_expiry(parsed->expires_in, clock_->now());
    if (!expiry)
      return AuthError::http(decode_failure(*resp, "expires_in is too large for an expiry time"));
    TokenSession s;
    s.access_token = *parsed->access_token;
    s.refresh_token = parsed->refresh_token ? *parsed->refresh_token : snap.refresh_token;
    s.expires_utc = *expiry;
    s.token_type = parsed->token_type ? *parsed->token_type : snap.token_type;
    s.session_id = parsed->session_id ? parsed->session_id : snap.session_id;
    s.device_id = snap.device_id;
    s.user_name = snap.user_name;
    s.user_id = snap.user_id;
    return s;
  }

  const std::string redacted = auth_service::redact_secrets(
      resp->body, {snap.refresh_token, snap.access_token, snap.device_id});
  logging::warn(kTarget, "auth refresh: server returned non-success status",
                {{"method", "POST"},
                 {"endpoint", kRefreshEndpoint},
                 {"status", resp->status},
                 {"body_preview", auth_service::preview(redacted)}});
  const std::string status = platform::status_text(resp->status);
  if (resp->status == 401 || resp->status == 404) {
    return AuthError::session_expired("Refresh rejected (" + status +
                                      "): " + std::string(platform::trim_ascii(redacted)));
  }
  if (resp->status == 410) return AuthError::user_not_found();
  return AuthError::token_store("Refresh failed (" + status +
                                "): " + std::string(platform::trim_ascii(redacted)));
}

AuthResult<TokenSession> AuthService::login(const std::string& email, const std::string& password) {
  const std::string device_id = QM_TRY(settings_->get_or_create_device_id());
  const std::string device_name = current_hostname();
  platform::Json body = platform::Json::object();
  body["email"] = email;
  body["password"] = password;
  body["device_id"] = device_id;
  body["device_name"] = device_name;
  body["device_type"] = "Mac";
  body["has_installed_quillmark"] = true;
  auto resp = http_->send(
      platform::HttpRequest::post_json(api_base_ + "v2/users/login", platform::dump_json(body)));
  if (!resp) return AuthError::http(std::move(resp).error());

  if (resp->status == 400 || resp->status == 401) {
    std::string detail;
    if (auto v = platform::parse_json_strict(resp->body); v && v->is_object()) {
      const platform::Json* d = platform::json_find(*v, "detail");
      if (d != nullptr && d->is_string()) detail = platform::to_lower_ascii(d->get<std::string>());
    }
    if (detail.find("user not found") != std::string::npos ||
        detail.find("user does not exist") != std::string::npos) {
      return AuthError::user_not_found();
    }
    return AuthError::invalid_credentials();
  }
  if (resp->status >= 400 && resp->status <= 599)
    return AuthError::http(platform::failure_from_status(*resp));

  auto parsed = parse_login_response(resp->body);
  if (!parsed) return AuthError::http(decode_failure(*resp, parsed.error()));
  if (!parsed->access_token || parsed->access_token->empty())
    return AuthError::empty_field("access_token");
  if (!parsed->refresh_token || parsed->refresh_token->empty())
    return AuthError::empty_field("refresh_token");
  auto expiry = auth_service::calculate_expiry(parsed->expires_in, clock_->now());
  if (!expiry)
    return AuthError::http(decode_failure(*resp, "expires_in is too large for an expiry time"));
  logging::info(kTarget, "login successful");

  TokenSession s;
  s.access_token = *parsed->access_token;
  s.refresh_token = *parsed->refresh_token;
  s.expires_utc = *expiry;
  s.token_type = parsed->token_type ? *parsed->token_type : "Bearer";
  s.session_id = parsed->session_id;
  s.device_id = device_id;
  return s;
}

}  // namespace qm::auth
