#include "auth/auth_error.h"

#include "error/network.h"

namespace qm::auth {

AuthError AuthError::http(platform::HttpFailure f) {
  AuthError e(Kind::Http);
  e.http_ = std::move(f);
  return e;
}
AuthError AuthError::json(std::string text) {
  AuthError e(Kind::Json);
  e.text_ = std::move(text);
  return e;
}
AuthError AuthError::token_store(std::string text) {
  AuthError e(Kind::TokenStore);
  e.text_ = std::move(text);
  return e;
}
AuthError AuthError::no_session() {
  return AuthError(Kind::NoSession);
}
AuthError AuthError::invalid_credentials() {
  return AuthError(Kind::InvalidCredentials);
}
AuthError AuthError::user_not_found() {
  return AuthError(Kind::UserNotFound);
}
AuthError AuthError::empty_field(const char* field) {
  AuthError e(Kind::EmptyField);
  e.text_ = field;
  return e;
}
AuthError AuthError::session_expired(std::string reason) {
  AuthError e(Kind::SessionExpired);
  e.text_ = std::move(reason);
  return e;
}
AuthError AuthError::io(std::error_code ec) {
  AuthError e(Kind::Io);
  e.io_ = ec;
  return e;
}

std::string AuthError::fmt() const {
  switch (kind_) {
    case Kind::Http:
      return "HTTP error: " + http_.description;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::TokenStore:
      return "Token store error: " + text_;
    case Kind::NoSession:
      return "No active session";
    case Kind::InvalidCredentials:
      return "Email or Password is incorrect";
    case Kind::UserNotFound:
      return "User does not exist";
    case Kind::EmptyField:
      return "Empty response field: " + text_;
    case Kind::SessionExpired:
      return "Your session has expired. Please sign in again. (" + text_ + ")";
    case Kind::Io:
      return "IO error: " + io_.message();
  }
  return {};
}

AppError AuthError::to_app_error() const {
  namespace code = error::code;
  switch (kind_) {
    case Kind::Http:
      // The status stays out of this error: the interface shows the sentence only.
      return AppError::network(error::http_code_for(http_),
                               error::friendly_network_error("auth", http_));
    case Kind::NoSession:
      return AppError::auth(code::kAuthNoSession, fmt());
    case Kind::InvalidCredentials:
      return AppError::auth(code::kAuthInvalidCredentials, fmt());
    case Kind::UserNotFound:
      return AppError::auth(code::kAuthUserNotFound, fmt());
    case Kind::SessionExpired:
      return AppError::auth(code::kAuthSessionExpired, fmt());
    case Kind::Json:
    case Kind::TokenStore:
    case Kind::EmptyField:
    case Kind::Io:
      return AppError::other(fmt());
  }
  return AppError::other(fmt());
}

}  // namespace qm::auth
