#pragma once
// The accounts area's error, converted into AppError when it leaves a command.
#include <string>
#include <system_error>
#include <variant>

#include "error/app_error.h"
#include "platform/http_failure.h"

namespace qm::auth {

class AuthError {
 public:
  enum class Kind {
    Http,
    Json,
    TokenStore,
    NoSession,
    InvalidCredentials,
    UserNotFound,
    EmptyField,
    SessionExpired,
    Io
  };

  static AuthError http(platform::HttpFailure f);
  static AuthError json(std::string text);
  static AuthError token_store(std::string text);
  static AuthError no_session();
  static AuthError invalid_credentials();
  static AuthError user_not_found();
  static AuthError empty_field(const char* field);
  static AuthError session_expired(std::string reason);
  static AuthError io(std::error_code ec);

  Kind kind() const { return kind_; }
  // The display text.
  std::string fmt() const;
  // Http only.
  const platform::HttpFailure& http_failure() const { return http_; }
  const std::string& text() const { return text_; }
  std::error_code io_error() const { return io_; }

  // Logs the failure once when it is an HTTP failure (context "auth").
  AppError to_app_error() const;

 private:
  explicit AuthError(Kind k) : kind_(k) {}
  Kind kind_;
  platform::HttpFailure http_;
  std::string text_;  // Json, TokenStore, EmptyField, SessionExpired
  std::error_code io_;
};

template <class T>
using AuthResult = platform::Expected<T, AuthError>;

}  // namespace qm::auth
