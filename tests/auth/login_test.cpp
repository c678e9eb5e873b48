// Sign-in, sign-out and the session commands against the service stand-in.
#include <gtest/gtest.h>

#include "auth/commands.h"
#include "auth_test_support.h"
#include "logging/log.h"

namespace qm::auth {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::AuthServiceTest;
using testing::kEmail;
using testing::kPassword;

// True when any captured line mentions `secret` in its message or a field.
bool logged_anywhere(const logging::Capture& cap, const std::string& secret) {
  for (const auto& r : cap.records()) {
    if (r.message.find(secret) != std::string::npos) return true;
    for (const auto& f : r.fields) {
      if (logging::value_text(f.value).find(secret) != std::string::npos) return true;
    }
  }
  return false;
}

class LoginTest : public AuthServiceTest {};

TEST_F(LoginTest, SignInInstallsAndStoresTheSessionAndAnswersWithoutTokens) {
  logging::Capture cap;
  service().seed_user(kEmail, kPassword);
  auto answer = commands::login(*auth, *slot, kEmail, kPassword);
  ASSERT_TRUE(answer.has_value()) << answer.error().fmt();

  auto s = current();
  ASSERT_TRUE(s.has_value());
  const std::string device_id = settings->get_device_id().value().value();
  EXPECT_EQ(s->device_id, device_id);
  EXPECT_EQ(s->token_type, "bearer");  // as the service names it
  EXPECT_EQ(s->expires_utc, clock->now() + 3600s);
  EXPECT_FALSE(s->user_id.has_value());
  ASSERT_TRUE(s->session_id.has_value());
  EXPECT_EQ(keychain.item(), session_to_json(*s));

  EXPECT_EQ(answer->dump(), session_public_json(*s).dump());
  EXPECT_FALSE(answer->contains("access_token"));
  EXPECT_FALSE(answer->contains("refresh_token"));
  auto again = commands::get_current_session(*slot, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->dump(), answer->dump());

  // What went over the wire, in the service's fixed key order.
  auto reqs = service().requests("v2/users/login");
  ASSERT_EQ(reqs.size(), 1u);
  const Json& body = reqs[0]["json"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "password", "device_id", "device_name",
                                            "device_type", "has_installed_quillmark"}));
  EXPECT_EQ(body["device_id"], device_id);
  EXPECT_EQ(body["device_name"], AuthService::current_hostname());
  EXPECT_EQ(body["device_type"], "Mac");
  EXPECT_EQ(body["has_installed_quillmark"], true);
  EXPECT_TRUE(reqs[0]["authorization"].is_null());

  auto started = cap.find("Session started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "lifecycle");
  EXPECT_EQ(logging::value_text(*logging::field(started[0], "user")), kEmail);
  EXPECT_EQ(logging::value_text(*logging::field(started[0], "session_id")), *s->session_id);
  EXPECT_EQ(cap.find("login successful").size(), 1u);
  EXPECT_FALSE(logged_anywhere(cap, kPassword));
  EXPECT_FALSE(logged_anywhere(cap, s->access_token));
  EXPECT_FALSE(logged_anywhere(cap, s->refresh_token));
}

TEST_F(LoginTest, FailedSignInsLeaveTheEarlierSessionAlone) {
  struct Case {
    const char* name;
    const char* password;
    bool seed;
    std::optional<Json> script;  // the answer of "v2/users/login"
    const char* kind;
    const char* code;
    const char* message;  // nullptr: not checked
  };
  const Case cases[] = {
      {"wrong password", "wrong", true, std::nullopt, "Auth", "auth.invalid_credentials",
       "Email or Password is incorrect"},
      {"unknown user", kPassword, false, std::nullopt, "Auth", "auth.user_not_found",
       "User does not exist"},
      {"empty access token", kPassword, true,
       Json::parse(
           R"({"status":200,"body":{"access_token":"","refresh_token":"r","expires_in":60}})"),
       "Other", "other.unspecified", "Empty response field: access_token"},
      {"missing access token", kPassword, true,
       Json::parse(R"({"status":200,"body":{"refresh_token":"r"}})"), "Other", "other.unspecified",
       "Empty response field: access_token"},
      {"empty refresh token", kPassword, true,
       Json::parse(R"({"status":200,"body":{"access_token":"a","refresh_token":""}})"), "Other",
       "other.unspecified", "Empty response field: refresh_token"},
      {"5xx", kPassword, true, Json::parse(R"({"status":503,"body":{"detail":"down"}})"), "Network",
       "net.http_5xx", nullptr},
      {"403", kPassword, true, Json::parse(R"({"status":403,"body":{"detail":"user not found"}})"),
       "Network", "net.http_403", nullptr},
      {"400 naming a missing user in capitals", kPassword, true,
       Json::parse(R"({"status":400,"body":{"detail":"USER NOT FOUND"}})"), "Auth",
       "auth.user_not_found", "User does not exist"},
      {"401 with the words under another key", kPassword, true,
       Json::parse(R"({"status":401,"body":{"message":"user not found"}})"), "Auth",
       "auth.invalid_credentials", "Email or Password is incorrect"},
      {"401 that is not JSON", kPassword, true,
       Json::parse(R"({"status":401,"body":"user not found"})"), "Auth", "auth.invalid_credentials",
       "Email or Password is incorrect"},
      {"malformed answer", kPassword, true, Json::parse(R"({"action":"malformed"})"), "Network",
       nullptr, nullptr},
      {"expiry beyond any date", kPassword, true,
       Json::parse(
           R"({"status":200,"body":{"access_token":"a","refresh_token":"r","expires_in":9223372036854775807}})"),
       "Network", nullptr, nullptr},
      {"fractional lifetime", kPassword, true,
       Json::parse(
           R"({"status":200,"body":{"access_token":"a","refresh_token":"r","expires_in":60.5}})"),
       "Network", nullptr, nullptr},
      // libcurl resends once on a reused connection that dies before answering: drop both.
      {"dropped connection", kPassword, true, Json::parse(R"({"action":"drop","times":2})"),
       "Network", nullptr, nullptr},
  };
  TokenSession earlier;
  earlier.access_token = "earlier-access";
  earlier.refresh_token = "earlier-refresh";
  earlier.device_id = "d";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().reset();
    if (c.seed) service().seed_user(kEmail, kPassword);
    if (c.script) service().script("v2/users/login", Json::array({*c.script}));
    {
      std::unique_lock lock(slot->mu);
      slot->session = earlier;
    }
    auto r = commands::login(*auth, *slot, kEmail, c.password);
    ASSERT_FALSE(r.has_value());
    const Json err = r.error().to_json();
    EXPECT_EQ(err["kind"], c.kind) << err.dump();
    if (c.code) {
      EXPECT_EQ(err["code"], c.code) << err.dump();
    }
    if (c.message) {
      EXPECT_EQ(err["message"], c.message) << err.dump();
    }
    EXPECT_FALSE(err.contains("status")) << err.dump();
    EXPECT_EQ(current(), earlier);
    EXPECT_FALSE(keychain.item().has_value());
    EXPECT_GE(service().count_requests("v2/users/login"), 1u);
  }
}

TEST_F(LoginTest, AnswerDefaults) {
  service().seed_user(kEmail, kPassword);
  service().script("v2/users/login",
                   Json::parse(R"([{"status":200,"body":{"access_token":"a","refresh_token":"r",
                                   "device_id":"someone-elses","future_key":[1,2]}}])"));
  auto s = auth->login(kEmail, kPassword);
  ASSERT_TRUE(s.has_value()) << s.error().fmt();
  EXPECT_EQ(s->token_type, "Bearer");
  EXPECT_EQ(s->expires_utc, clock->now() + 1h);
  EXPECT_FALSE(s->session_id.has_value());
  EXPECT_EQ(s->device_id, settings->get_device_id().value().value());
}

TEST_F(LoginTest, KeychainWriteFailureIsReportedButTheSessionStaysInstalled) {
  service().seed_user(kEmail, kPassword);
  keychain->fail_next(
      platform::MemorySecretStore::Op::Set,
      {platform::SecretError::Kind::Unavailable, "Secret Service not reachable while writing"});
  auto r = commands::login(*auth, *slot, kEmail, kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().to_json().dump(),
      R"({"kind":"Other","code":"other.unspecified","message":"Token store error: Secret Service not reachable while writing"})");
  auto now = commands::get_current_session(*slot, nullptr);
  ASSERT_TRUE(now.has_value());
  ASSERT_TRUE(now->is_object());
  EXPECT_EQ(now->at("device_id"), settings->get_device_id().value().value());
}

TEST_F(LoginTest, LogoutEndsTheSessionLocally) {
  sign_in();
  user_context::set_user_id("u-1");
  std::mutex cancel_mu;
  std::optional<platform::CancellationToken> sync_cancel = platform::CancellationToken();
  logging::Capture cap;
  auto r = commands::logout(*slot, cancel_mu, sync_cancel);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(sync_cancel->is_cancelled());
  EXPECT_FALSE(current().has_value());
  EXPECT_FALSE(keychain.item().has_value());
  EXPECT_EQ(user_context::user_id_str(), "none");
  EXPECT_EQ(cap.find("Session ended").size(), 1u);
  EXPECT_EQ(cap.find("logout: cancelling in-flight sync before clearing the session").size(), 1u);
  EXPECT_EQ(service().count_requests("v2/users/refresh"), 0u);

  // Again, with the sync already cancelled: no cancelling line, still no failure.
  cap.clear();
  ASSERT_TRUE(commands::logout(*slot, cancel_mu, sync_cancel).has_value());
  EXPECT_TRUE(cap.find("logout: cancelling in-flight sync before clearing the session").empty());
  auto none = commands::get_current_session(*slot, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());
}

TEST_F(LoginTest, LogoutReportsAKeychainThatCannotDelete) {
  sign_in();
  keychain->fail_next(platform::MemorySecretStore::Op::Remove,
                      {platform::SecretError::Kind::Failed, "locked"});
  std::mutex cancel_mu;
  auto r = commands::logout(*slot, cancel_mu, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Token store error: locked");
  EXPECT_FALSE(current().has_value());
}

TEST_F(LoginTest, CurrentSessionWaitsForTheStartUpRestore) {
  TokenSession stored;
  stored.access_token = "a";
  stored.refresh_token = "r";
  stored.device_id = "d";
  stored.user_id = "u-9";
  keychain->put(kKeychainService, kKeychainAccount, session_to_json(stored));
  // The wait hook is where the dispatcher waits for the bootstrap; here it runs the restore.
  auto r = commands::get_current_session(*slot, [&] { testing::restore_at_startup(slot, *clock); });
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->is_object());
  EXPECT_EQ(r->at("user_id"), "u-9");
}

}  // namespace
}  // namespace qm::auth
