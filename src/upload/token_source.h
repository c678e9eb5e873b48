#pragma once
// What the upload clients need of the accounts subsystem: a bearer token now, one
// forced refresh after the service refused a token, and the two ways a refused token
// is reported back. The accounts service adapts itself to this; tests use a double.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_coordinator.h"
#include "auth/auth_service.h"
#include "error/app_error.h"

namespace qm::upload {

// Why a signed-in session is being ended.
using SessionEndReason = auth::SessionExpiredReason;

// Called from several threads at once (attachment batches run in parallel).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The token to use now, refreshed first when it is about to expire. The error's
  // display text is what the upload client quotes after its own prefix.
  virtual Result<std::string> current_token() = 0;
  // Forces one refresh because the service refused `rejected`; serialised by the
  // accounts subsystem, which may hand back a token refreshed moments before.
  virtual Result<std::string> force_refresh(const std::string& rejected) = 0;
  // The service refused `rejected` again right after a forced refresh; what becomes of
  // the session is the accounts subsystem's business. Waited for, result ignored.
  virtual void report_retry_401(const std::string& rejected) = 0;
  // Ends the session for `reason` and tells the page ("auth://session-expired").
  virtual void handle_unauthorized(SessionEndReason reason) = 0;
};

// The reason a 401 answer's body gives (the accounts subsystem's one rule).
inline SessionEndReason session_reason_from_401_body(std::string_view body) {
  return auth::detect_session_reason(body);
}

// The accounts service as a token source for the upload clients.
class AuthTokenSource final : public TokenSource {
 public:
  AuthTokenSource(std::shared_ptr<auth::AuthService> auth,
                  std::shared_ptr<auth::SessionSlot> session)
      : auth_(std::move(auth)), session_(std::move(session)) {}
  Result<std::string> current_token() override;
  Result<std::string> force_refresh(const std::string& rejected) override;
  void report_retry_401(const std::string& rejected) override;
  void handle_unauthorized(SessionEndReason reason) override;

 private:
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<auth::SessionSlot> session_;
};

// The token source of one sync run: the accounts service, held to the user who started
// the run. Once the session holds another account (or none) it answers an Auth error
// "auth.no_session" (saying which of the two) instead of a token (no retry can mend
// that), and never reports a refused token against the new session, so nothing of one
// account is sent with another's token.
class UserBoundTokenSource final : public TokenSource {
 public:
  UserBoundTokenSource(std::shared_ptr<auth::AuthService> auth,
                       std::shared_ptr<auth::SessionSlot> session,
                       std::optional<std::string> user_id)
      : auth_(std::move(auth)), session_(std::move(session)), user_id_(std::move(user_id)) {}
  Result<std::string> current_token() override;
  Result<std::string> force_refresh(const std::string& rejected) override;
  void report_retry_401(const std::string& rejected) override;
  void handle_unauthorized(SessionEndReason reason) override;

 private:
  // True while the session belongs to the run's user (and, when given, holds `token`).
  bool same_user(const std::string* token = nullptr) const;
  // The "auth.no_session" error once it does not: signed out, or another account.
  AppError account_changed() const;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<auth::SessionSlot> session_;
  std::optional<std::string> user_id_;
};

}  // namespace qm::upload
