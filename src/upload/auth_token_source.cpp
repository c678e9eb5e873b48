#include <shared_mutex>

#include "upload/token_source.h"

namespace qm::upload {

// The upload clients quote the display text of these errors after their own prefix.
Result<std::string> AuthTokenSource::current_token() {
  auto t = auth_->ensure_valid_token(*session_);
  if (!t) return AppError::auth(error::code::kAuthUnspecified, t.error().fmt());
  return std::move(t).value();
}

Result<std::string> AuthTokenSource::force_refresh(const std::string& rejected) {
  auto s = auth_->refresh_with_mode(*session_, rejected, auth::RefreshMode::Forced);
  if (!s) return AppError::auth(error::code::kAuthUnspecified, s.error().fmt());
  return std::move(s).value().access_token;
}

void AuthTokenSource::report_retry_401(const std::string& rejected) {
  auth_->report_retry_401(*session_, rejected);
}

void AuthTokenSource::handle_unauthorized(SessionEndReason reason) {
  auth_->handle_unauthorized(*session_, reason);
}

bool UserBoundTokenSource::same_user(const std::string* token) const {
  std::shared_lock lock(session_->mu);
  if (!session_->session || session_->session->user_id != user_id_) return false;
  return token == nullptr || session_->session->access_token == *token;
}

// Why the run's account can no longer be used: a session that ended (expired, signed
// out) is not another account signing in, and the person's next step differs.
AppError UserBoundTokenSource::account_changed() const {
  bool signed_out = false;
  {
    std::shared_lock lock(session_->mu);
    signed_out = !session_->session.has_value();
  }
  return AppError::auth(error::code::kAuthNoSession,
                        signed_out ? "you were signed out during the sync"
                                   : "the signed-in account changed during the sync");
}

Result<std::string> UserBoundTokenSource::current_token() {
  if (!same_user()) return account_changed();
  auto t = auth_->ensure_valid_token(*session_);
  if (!t) return AppError::auth(error::code::kAuthUnspecified, t.error().fmt());
  // The account may have changed while the token was fetched.
  if (!same_user(&*t)) return account_changed();
  return std::move(t).value();
}

Result<std::string> UserBoundTokenSource::force_refresh(const std::string& rejected) {
  if (!same_user()) return account_changed();
  auto s = auth_->refresh_with_mode(*session_, rejected, auth::RefreshMode::Forced);
  if (!s) return AppError::auth(error::code::kAuthUnspecified, s.error().fmt());
  if (s->user_id != user_id_ || !same_user(&s->access_token)) return account_changed();
  return std::move(s).value().access_token;
}

void UserBoundTokenSource::report_retry_401(const std::string& rejected) {
  if (same_user()) auth_->report_retry_401(*session_, rejected);
}

void UserBoundTokenSource::handle_unauthorized(SessionEndReason reason) {
  // Checked and ended in one step under the session's lock: a sign-in that comes between
  // a check and the teardown is never the session ended, nor its keychain item purged.
  auth_->handle_unauthorized_of(*session_, reason, user_id_);
}

}  // namespace qm::upload
