#pragma once
// The token service: the one place that hands out a bearer token, renews it before it
// runs out or after the service rejected it, and ends the session when the service
// says the session or the account is gone.
//
// Every client of the service follows one rule around HTTP 401:
//   1. token = ensure_valid_token(slot); on failure send nothing.
//   2. Send with "Authorization: Bearer <token>".
//   3. On 401: if detect_session_reason(body) is AccountDeleted, call
//      handle_unauthorized(slot, AccountDeleted) and stop. Otherwise
//      refresh_with_mode(slot, token, Forced); on failure stop, else send once more
//      with the returned session's access_token.
//   4. A 401 to the repetition ends the attempt: report_retry_401(slot, that token).
// SessionExpired or UserNotFound from these calls means the session has been ended;
// do not retry.
//
// Lock order: the refresh lock before the session lock; callers hold no session lock
// while calling in.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_coordinator.h"
#include "auth/auth_error.h"
#include "auth/models.h"
#include "auth/settings.h"
#include "platform/clock.h"
#include "platform/http_client_fwd.h"

namespace qm::auth {

enum class RefreshMode {
  Normal,  // the token is about to run out
  Forced,  // the service has just rejected the token
};

// State of the refresh lock. Windows are measured on the monotonic clock.
struct RefreshTimes {
  std::optional<std::string> last_forced_token;  // the token the last forced refresh handed out
  // When that refresh handed it out: a rejection of it counts as a second one only
  // right after, never once the token has been in use for a while.
  std::optional<std::chrono::steady_clock::time_point> last_forced_at;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  std::optional<std::chrono::steady_clock::time_point>
      last_failure;  // a failure that kept the session
};

// A token closer than this to its expiry is renewed before use.
inline constexpr std::chrono::seconds kExpiryMargin{60};
// A forced refresh this soon after a success reuses the current token.
inline constexpr std::chrono::seconds kForcedReuseWindow{30};
// No refresh request this soon after a failed one.
inline constexpr std::chrono::seconds kFailureBackoff{10};
// Bodies quoted in log lines are cut to this many characters.
inline constexpr std::size_t kBodyPreviewChars = 512;

class AuthService {
 public:
  AuthService(std::string api_base, std::shared_ptr<SettingsService> settings,
              std::shared_ptr<platform::HttpClient> http,
              std::shared_ptr<AuthCoordinator> coordinator,
              std::shared_ptr<platform::Clock> clock = platform::system_clock());

  // The access token to send now, renewed first when it runs out within a minute.
  // Fails with NoSession, or with the session-ending failures of a refresh (SessionExpired,
  // UserNotFound, Http 401); any other refresh failure falls back to the current token.
  AuthResult<std::string> ensure_valid_token(SessionSlot& session);

  // The session in force after a refresh (or after finding none was needed). After a
  // 401, pass the rejected token and RefreshMode::Forced and retry with the returned
  // session's access_token.
  AuthResult<TokenSession> refresh_with_mode(SessionSlot& session,
                                             std::optional<std::string> rejected_token,
                                             RefreshMode mode);

  // For a request answered 401 again right after a forced refresh: ends the session
  // when `rejected_token` is the one that refresh handed out and still had over a
  // minute to run; otherwise makes (or skips, within its windows) a forced refresh.
  // A forced refresh whose rejected token is the last forced one ends the session only
  // within kForcedReuseWindow of the refresh that handed it out; later, that token has
  // served its time and its rejection is a first one.
  void report_retry_401(SessionSlot& session, const std::string& rejected_token);

  // Ends the session for `reason` (the coordinator's teardown).
  void handle_unauthorized(SessionSlot& session, SessionExpiredReason reason);
  // Ends it only while it is `user_id`'s session (AuthCoordinator::end_session_of).
  void handle_unauthorized_of(SessionSlot& session, SessionExpiredReason reason,
                              const std::optional<std::string>& user_id);

  // The sign-in request; touches no shared state.
  AuthResult<TokenSession> login(const std::string& email, const std::string& password);

  // The machine's host name; "unknown" when unreadable or not UTF-8.
  static std::string current_hostname();

  const std::string& api_base() const { return api_base_; }
  const std::shared_ptr<AuthCoordinator>& coordinator() const { return coordinator_; }
  const std::shared_ptr<platform::HttpClient>& http() const { return http_; }
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }
  // A copy of the refresh state (waits for the refresh lock).
  RefreshTimes refresh_times() const;

 private:
  // `refresh_with_mode`; `repetition` when the caller's own request, sent with the token
  // its forced refresh just handed out, was refused again.
  AuthResult<TokenSession> refresh_inner(SessionSlot& session, std::optional<std::string> rejected,
                                         RefreshMode mode, bool repetition);
  // The exchange itself, under the refresh lock.
  AuthResult<TokenSession> refresh(const TokenSession& snapshot);

  std::string api_base_;
  std::shared_ptr<SettingsService> settings_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<AuthCoordinator> coordinator_;
  std::shared_ptr<platform::Clock> clock_;
  mutable std::mutex refresh_mu_;
  RefreshTimes times_;
};

namespace auth_service {
// `now` plus `expires_in` seconds (3600 when absent; zero and negative used as given);
// nullopt when the sum does not fit the instant type, which makes the answer unusable.
std::optional<platform::UtcTime> calculate_expiry(std::optional<std::int64_t> expires_in,
                                                  platform::UtcTime now);
// `text` with every occurrence of each non-empty secret replaced by "[REDACTED]",
// secrets applied in the order given.
std::string redact_secrets(std::string_view text, std::initializer_list<std::string_view> secrets);
// At most the first `n` characters (UTF-8 code points) of `text`.
std::string preview(std::string_view text, std::size_t n = kBodyPreviewChars);
}  // namespace auth_service

}  // namespace qm::auth

// The profile client is declared beside the token service it depends on; files that
// include this header keep seeing all three services.
#include "auth/user_profile_service.h"
