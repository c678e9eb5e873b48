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

void AuthTokenSource::report_retry_401(const std::string& rejected) { auth_->report_retry_401(*session_, rejected); }

void AuthTokenSource::handle_unauthorized(SessionEndReason reason) { auth_->handle_unauthorized(*session_, reason); }

}  // namespace qm::upload
