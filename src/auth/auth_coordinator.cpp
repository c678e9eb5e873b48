#include "auth/auth_coordinator.h"

#include <exception>

#include "auth/token_store.h"
#include "logging/log.h"
#include "platform/text.h"

namespace qm::auth {

const char* reason_text(SessionExpiredReason r) {
  return r == SessionExpiredReason::AccountDeleted ? "account_deleted" : "expired";
}

void AuthCoordinator::handle_session_expired(SessionSlot& session, SessionExpiredReason reason) {
  teardown(session, reason, nullptr);
}

void AuthCoordinator::end_session_of(SessionSlot& session, SessionExpiredReason reason,
                                     const std::optional<std::string>& user_id) {
  teardown(session, reason, &user_id);
}

namespace {
void purge_keyring() {
  auto cleared = TokenStore::clear_async();
  if (!cleared) {
    logging::warn("auth::auth_coordinator",
                  "auth coordinator: keyring purge failed during account-deleted teardown",
                  {{"error", logging::display(cleared.error().fmt())}});
  }
}
}  // namespace

void AuthCoordinator::teardown(SessionSlot& session, SessionExpiredReason reason,
                               const std::optional<std::string>* only_user) {
  bool expected = false;
  if (!tearing_down_.compare_exchange_strong(expected, true)) return;
  // Reset however this ends, so a later teardown can run.
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{tearing_down_};

  const bool purge = reason == SessionExpiredReason::AccountDeleted;
  {
    std::unique_lock lock(session.mu);
    if (only_user) {
      // Another account signed in meanwhile, or nobody is: not this caller's to end.
      if (!session.session || session.session->user_id != *only_user) return;
      session.session.reset();
      if (purge) purge_keyring();
    } else {
      session.session.reset();
    }
  }
  if (purge && !only_user) purge_keyring();
  emit_expired(reason);
}

void AuthCoordinator::emit_expired(SessionExpiredReason reason) {
  std::string failure;
  if (!events_) {
    failure = "no event sink";
  } else {
    try {
      platform::Json payload = platform::Json::object();
      payload["reason"] = reason_text(reason);
      events_->emit(kSessionExpiredEvent, payload);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
  }
  if (!failure.empty()) {
    logging::warn("auth::auth_coordinator",
                  "auth coordinator: emit failed; user may not be bounced to sign-in",
                  {{"error", logging::display(failure)}, {"event", kSessionExpiredEvent}});
  }
}

namespace auth_coordinator {

SessionExpiredReason detect_session_reason(std::string_view body) {
  auto v = platform::parse_json_strict(body);
  if (!v || !v->is_object()) return SessionExpiredReason::Expired;
  const platform::Json* detail = platform::json_find(*v, "detail");
  if (detail == nullptr || !detail->is_string()) return SessionExpiredReason::Expired;
  const std::string text = platform::to_lower_ascii(detail->get<std::string>());
  if (text.find("user not found") != std::string::npos ||
      text.find("user does not exist") != std::string::npos) {
    return SessionExpiredReason::AccountDeleted;
  }
  return SessionExpiredReason::Expired;
}

}  // namespace auth_coordinator
}  // namespace qm::auth
