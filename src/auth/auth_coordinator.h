#pragma once
// The session slot shared by every client, and the one teardown that ends a session:
// the slot is emptied, the keychain item deleted when the account is gone, and the
// page told with "auth://session-expired".
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/models.h"
#include "platform/event_sink.h"

namespace qm::auth {

// The signed-in session shared by every client: many readers or one writer. Held only
// to copy, compare or replace the value (and during the keychain save of a refresh);
// never while calling into the token service.
struct SessionSlot {
  std::shared_mutex mu;
  std::optional<TokenSession> session;
};

// The signed-in user's id; none when signed out or when the session has none yet.
inline std::optional<std::string> signed_in_user_id(SessionSlot& slot) {
  std::shared_lock lock(slot.mu);
  return slot.session ? slot.session->user_id : std::nullopt;
}

enum class SessionExpiredReason { Expired, AccountDeleted };
// "expired", "account_deleted".
const char* reason_text(SessionExpiredReason r);

inline constexpr const char* kSessionExpiredEvent = "auth://session-expired";

class AuthCoordinator {
 public:
  explicit AuthCoordinator(std::shared_ptr<platform::EventSink> events)
      : events_(std::move(events)) {}

  // Ends the session. Simultaneous calls collapse into one: a caller that finds a
  // teardown running returns at once. Never fails; must not be called while holding
  // a lock of `session`.
  void handle_session_expired(SessionSlot& session, SessionExpiredReason reason);
  // The same teardown for one account: it runs only while `session` holds that
  // account's session (one without a user id when `user_id` is none), checked and ended
  // under the session's lock, the keychain item purged before the lock is let go, so
  // a sign-in that comes first or after is never the one ended.
  void end_session_of(SessionSlot& session, SessionExpiredReason reason,
                      const std::optional<std::string>& user_id);

  bool teardown_running() const { return tearing_down_.load(); }

 private:
  void teardown(SessionSlot& session, SessionExpiredReason reason,
                const std::optional<std::string>* only_user);
  void emit_expired(SessionExpiredReason reason);

  std::shared_ptr<platform::EventSink> events_;
  std::atomic<bool> tearing_down_{false};
};

namespace auth_coordinator {
// Account deleted when the body is a JSON object whose "detail" string, ASCII
// lower-cased, contains "user not found" or "user does not exist"; expired otherwise.
SessionExpiredReason detect_session_reason(std::string_view body);
}  // namespace auth_coordinator

using auth_coordinator::detect_session_reason;

}  // namespace qm::auth
