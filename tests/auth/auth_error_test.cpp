#include "auth/auth_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm::auth {
namespace {

TEST(AuthErrorConversion, Table) {
  struct Case {
    AuthError err;
    const char* json;
  };
  const Case cases[] = {
      {AuthError::json("expected value at line 1"),
       R"j({"kind":"Other","code":"other.unspecified","message":"JSON error: expected value at line 1"})j"},
      {AuthError::http({.status = 503, .description = "HTTP status server error (503)"}),
       R"j({"kind":"Network","code":"net.http_5xx","message":"auth: HTTP status server error (503)"})j"},
      {AuthError::http({.is_timeout = true, .description = "t"}),
       R"j({"kind":"Network","code":"net.timeout","message":"The connection timed out. Check your internet and try again."})j"},
      {AuthError::session_expired("Profile 401: {\"detail\":\"x\"}"),
       R"j({"kind":"Auth","code":"auth.session_expired","message":"Your session has expired. Please sign in again. (Profile 401: {\"detail\":\"x\"})"})j"},
      {AuthError::invalid_credentials(),
       R"j({"kind":"Auth","code":"auth.invalid_credentials","message":"Email or Password is incorrect"})j"},
      {AuthError::no_session(),
       R"j({"kind":"Auth","code":"auth.no_session","message":"No active session"})j"},
      {AuthError::user_not_found(),
       R"j({"kind":"Auth","code":"auth.user_not_found","message":"User does not exist"})j"},
      {AuthError::empty_field("access_token"),
       R"j({"kind":"Other","code":"other.unspecified","message":"Empty response field: access_token"})j"},
      {AuthError::token_store("no home directory"),
       R"j({"kind":"Other","code":"other.unspecified","message":"Token store error: no home directory"})j"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.err.to_app_error().to_json().dump(), c.json) << c.err.fmt();
  AuthError io = AuthError::io({EACCES, std::system_category()});
  EXPECT_EQ(io.fmt(), "IO error: " + std::error_code(EACCES, std::system_category()).message());
  EXPECT_STREQ(io.to_app_error().code(), "other.unspecified");
}

}  // namespace
}  // namespace qm::auth
