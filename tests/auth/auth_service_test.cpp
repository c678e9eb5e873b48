// The token service against the service stand-in, on a virtual clock.
#include "auth/auth_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
using testing::kRefresh;

TEST(AuthHelpers, CalculateExpiry) {
  const auto now = platform::parse_rfc3339("2025-03-01T09:30:00Z").value();
  struct Case {
    std::optional<std::int64_t> in;
    std::optional<platform::UtcTime> want;
  };
  const Case cases[] = {
      {std::nullopt, now + 3600s},
      {30, now + 30s},
      {0, now},
      {-5, now - 5s},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {9'300'000'000, std::nullopt},  // beyond the year 2262
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_service::calculate_expiry(c.in, now), c.want)
        << (c.in ? std::to_string(*c.in) : "absent");
  }
}

TEST(AuthHelpers, RedactSecretsAndPreview) {
  using auth_service::redact_secrets;
  EXPECT_EQ(redact_secrets("a token and token", {"token"}), "a [REDACTED] and [REDACTED]");
  EXPECT_EQ(redact_secrets("unchanged", {"", "zzz"}), "unchanged");
  // Secrets are applied in the order given.
  EXPECT_EQ(redact_secrets("tokentoken2", {"token2", "token"}), "[REDACTED][REDACTED]");
  EXPECT_EQ(redact_secrets("tokentoken2", {"token", "token2"}), "[REDACTED][REDACTED]2");
  EXPECT_EQ(auth_service::preview("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(auth_service::preview(std::string(600, 'x')).size(), 512u);
}

class AuthTokenTest : public AuthServiceTest {};

TEST_F(AuthTokenTest, RefreshesOnlyInsideTheSixtySecondMargin) {
  struct Case {
    std::chrono::seconds left;
    bool refreshes;
  };
  for (const auto& c : {Case{60s, true}, Case{61s, false}, Case{-10s, true}}) {
    SCOPED_TRACE(c.left.count());
    service().reset();
    const TokenSession before = sign_in();
    set_expiry_in(c.left);
    auto token = auth->ensure_valid_token(*slot);
    ASSERT_TRUE(token.has_value()) << token.error().fmt();
    EXPECT_EQ(service().count_requests(kRefresh), c.refreshes ? 1u : 0u);
    EXPECT_EQ(*token != before.access_token, c.refreshes);
    EXPECT_EQ(current()->access_token, *token);
    if (c.refreshes) {
      EXPECT_EQ(current()->expires_utc, clock->now() + 3600s);
      EXPECT_EQ(keychain.item(), session_to_json(*current()));
      // The refresh request: bearer of the old token, body keys in the service's order.
      auto req = service().requests(kRefresh).at(0);
      EXPECT_EQ(req["authorization"], "Bearer " + before.access_token);
      EXPECT_EQ(req["json"].dump(), Json({{"device_id", before.device_id},
                                          {"refresh_token", before.refresh_token},
                                          {"session_id", *before.session_id}})
                                        .dump());
    }
  }
}

TEST_F(AuthTokenTest, TwentyCallersWithAnExpiredTokenShareOneRefresh) {
  const TokenSession before = sign_in();
  set_expiry_in(-1s);
  std::vector<std::string> tokens(20);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      callers.emplace_back([&, i] {
        auto t = auth->ensure_valid_token(*slot);
        if (t) {
          tokens[i] = *t;
        } else {
          ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(service().count_requests(kRefresh), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_NE(tokens[0], before.access_token);
  EXPECT_EQ(current()->access_token, tokens[0]);
  // The new token is one the service accepts.
  auto p = profile->send_profile_request(tokens[0]);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().fmt());
}

TEST_F(AuthTokenTest, ForcedRefreshReusesATokenRefreshedWithinThirtySeconds) {
  const TokenSession first = sign_in();
  auto a = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_TRUE(a.has_value()) << a.error().fmt();
  EXPECT_EQ(service().count_requests(kRefresh), 1u);
  EXPECT_EQ(auth->refresh_times().last_forced_token, a->access_token);

  clock->advance(29s);
  auto b = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_EQ(b->access_token, a->access_token);
  EXPECT_EQ(service().count_requests(kRefresh), 1u);

  clock->advance(2s);
  auto c = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_TRUE(c.has_value()) << c.error().fmt();
  EXPECT_NE(c->access_token, a->access_token);
  EXPECT_EQ(service().count_requests(kRefresh), 2u);
  EXPECT_EQ(current()->access_token, c->access_token);
}

TEST_F(AuthTokenTest, FailedRefreshBacksOffForTenSeconds) {
  const TokenSession first = sign_in();
  service().script(kRefresh, Json::parse(R"([{"status":500,"body":{"detail":"boom"}}])"));
  auto failed = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fmt(),
            R"(Token store error: Refresh failed (500 Internal Server Error): {"detail":"boom"})");
  EXPECT_EQ(current(), first);  // the session stays
  EXPECT_TRUE(app->events().empty());

  clock->advance(9s);
  set_expiry_in(-1s);
  auto backing = auth->refresh_with_mode(*slot, std::nullopt, RefreshMode::Normal);
  ASSERT_FALSE(backing.has_value());
  EXPECT_EQ(backing.error().fmt(),
            "Token store error: token refresh backing off after a recent failure");
  {
    logging::Capture cap;
    auto token = auth->ensure_valid_token(*slot);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, first.access_token);
    EXPECT_EQ(cap.find("refresh failed non-fatally; falling back to current access token").size(),
              1u);
  }
  EXPECT_EQ(service().count_requests(kRefresh), 1u);

  clock->advance(2s);
  auto token = auth->ensure_valid_token(*slot);
  ASSERT_TRUE(token.has_value());
  EXPECT_NE(*token, first.access_token);
  EXPECT_EQ(service().count_requests(kRefresh), 2u);
  EXPECT_FALSE(auth->refresh_times().last_failure.has_value());
}

TEST_F(AuthTokenTest, RefreshAnswersThatEndTheSession) {
  struct Case {
    int status;
    const char* event;  // nullptr: the session survives
    bool keychain_kept;
    AuthError::Kind kind;
  };
  const Case cases[] = {
      {401, R"({"reason":"expired"})", true, AuthError::Kind::SessionExpired},
      {404, R"({"reason":"expired"})", true, AuthError::Kind::SessionExpired},
      {410, R"({"reason":"account_deleted"})", false, AuthError::Kind::UserNotFound},
      {500, nullptr, true, AuthError::Kind::TokenStore},
      {403, nullptr, true, AuthError::Kind::TokenStore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service().reset();
    auto a = std::make_shared<testing::RecordingSink>();
    coordinator = std::make_shared<AuthCoordinator>(a);
    auth = std::make_shared<AuthService>(api_base(), settings, http, coordinator, clock);
    const TokenSession before = sign_in();
    user_context::set_user_id("u-1");
    set_expiry_in(-1s);
    service().script(kRefresh,
                     Json::array({{{"status", c.status}, {"body", {{"detail", "nope"}}}}}));
    auto r = auth->refresh_with_mode(*slot, std::nullopt, RefreshMode::Normal);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().fmt();
    auto events = a->events();
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].second.dump(), c.event);
      EXPECT_FALSE(current().has_value());
      EXPECT_EQ(user_context::user_id_str(), "none");
      // Ending a session is not a failure to back off from.
      EXPECT_FALSE(auth->refresh_times().last_failure.has_value());
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(current().has_value());
      EXPECT_EQ(user_context::user_id_str(), "u-1");
      // ensure_valid_token falls back to the current token for these.
      clock->advance(10s);
      service().script(kRefresh, Json::array({{{"status", c.status}}}));
      auto t = auth->ensure_valid_token(*slot);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(*t, before.access_token);
    }
    EXPECT_EQ(keychain.item().has_value(), c.keychain_kept);
  }
  EXPECT_EQ(
      AuthError::session_expired("Refresh rejected (401 Unauthorized): x").fmt(),
      "Your session has expired. Please sign in again. (Refresh rejected (401 Unauthorized): x)");
}

TEST_F(AuthTokenTest, ExpiredSessionEndsThroughEnsureValidToken) {
  sign_in();
  set_expiry_in(-1s);
  service().script(kRefresh,
                   Json::parse(R"([{"status":401,"body":{"detail":"Refresh token expired"}}])"));
  auto t = auth->ensure_valid_token(*slot);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(
      t.error().fmt(),
      R"(Your session has expired. Please sign in again. (Refresh rejected (401 Unauthorized): {"detail":"Refresh token expired"}))");
  EXPECT_EQ(event_reasons(), std::vector<std::string>{R"({"reason":"expired"})"});
}

TEST_F(AuthTokenTest, WhatARefreshAnswerLeavesOut) {
  const TokenSession first = sign_in();
  set_expiry_in(-1s);
  service().script(
      kRefresh,
      Json::parse(R"([{"status":200,"body":{"access_token":"a2","expires_in":30,"extra":1}},
                                              {"action":"pass"}])"));
  auto a2 = auth->ensure_valid_token(*slot);
  ASSERT_TRUE(a2.has_value()) << a2.error().fmt();
  EXPECT_EQ(*a2, "a2");
  auto s = current().value();
  EXPECT_EQ(s.refresh_token, first.refresh_token);
  EXPECT_EQ(s.session_id, first.session_id);
  EXPECT_EQ(s.token_type, first.token_type);
  EXPECT_EQ(s.expires_utc, clock->now() + 30s);
  // Thirty seconds is inside the margin: the next check refreshes again at once.
  auto a3 = auth->ensure_valid_token(*slot);
  ASSERT_TRUE(a3.has_value());
  EXPECT_NE(*a3, "a2");
  EXPECT_EQ(service().count_requests(kRefresh), 2u);

  // Without "expires_in" the token lasts an hour.
  clock->advance(31s);
  set_expiry_in(-1s);
  service().script(
      kRefresh,
      Json::parse(R"([{"status":200,"body":{"access_token":"a4","refresh_token":"r4"}}])"));
  ASSERT_TRUE(auth->ensure_valid_token(*slot).has_value());
  EXPECT_EQ(current()->expires_utc, clock->now() + 1h);
  EXPECT_EQ(current()->refresh_token, "r4");
}

TEST_F(AuthTokenTest, UnusableRefreshAnswersKeepTheSessionAndBackOff) {
  const Json answers[] = {
      Json::parse(R"({"status":200,"body":{"access_token":"a","expires_in":9223372036854775807}})"),
      Json::parse(R"({"status":200,"body":{"access_token":""}})"),
      // A key given twice (sent as raw text: a JSON value here could not hold it).
      Json{{"status", 200}, {"body", R"({"access_token":"a","access_token":"b"})"}},
      Json::parse(R"({"action":"malformed"})"),
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.dump());
    service().reset();
    const TokenSession first = sign_in();
    clock->advance(11s);
    service().script(kRefresh, Json::array({answer}));
    auto r = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().kind() == AuthError::Kind::Http ||
                r.error().kind() == AuthError::Kind::EmptyField)
        << r.error().fmt();
    EXPECT_EQ(current(), first);
    EXPECT_TRUE(auth->refresh_times().last_failure.has_value());
    EXPECT_TRUE(app->events().empty());
  }
}

TEST_F(AuthTokenTest, SessionWithoutSessionIdEndsWithoutARequest) {
  sign_in();
  {
    std::unique_lock lock(slot->mu);
    slot->session->session_id.reset();
  }
  set_expiry_in(-1s);
  auto t = auth->ensure_valid_token(*slot);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().fmt(),
            "Your session has expired. Please sign in again. (No session_id on persisted session — "
            "please sign in "
            "again.)");
  EXPECT_EQ(service().count_requests(kRefresh), 0u);
  EXPECT_FALSE(current().has_value());
  EXPECT_EQ(event_reasons(), std::vector<std::string>{R"({"reason":"expired"})"});
}

TEST_F(AuthTokenTest, RefreshFinishingAfterSignOutOrNewSignInIsDiscarded) {
  for (const bool sign_in_again : {false, true}) {
    SCOPED_TRACE(sign_in_again ? "new sign-in" : "sign-out");
    service().reset();
    sign_in();
    set_expiry_in(-1s);
    service().script(kRefresh, Json::parse(R"([{"delay_ms":2500,"action":"pass"}])"));
    std::optional<AuthResult<std::string>> seen;
    logging::Capture cap;
    std::thread caller([&] { seen.emplace(auth->ensure_valid_token(*slot)); });
    ASSERT_TRUE(service().wait_for_requests(kRefresh));
    std::optional<Json> new_session;
    if (sign_in_again) {
      auto r = commands::login(*auth, *slot, kEmail, kPassword);
      ASSERT_TRUE(r.has_value());
      new_session = *r;
    } else {
      std::mutex mu;
      ASSERT_TRUE(commands::logout(*slot, mu, std::nullopt).has_value());
    }
    caller.join();
    ASSERT_TRUE(seen.has_value());
    ASSERT_FALSE(seen->has_value());
    EXPECT_EQ(seen->error().kind(), AuthError::Kind::NoSession);
    EXPECT_EQ(cap.find("token refresh discarded — session changed (logout/login) while refreshing")
                  .size(),
              1u);
    if (sign_in_again) {
      ASSERT_TRUE(current().has_value());
      EXPECT_EQ(session_public_json(*current()).dump(), new_session->dump());
      EXPECT_EQ(keychain.item(), session_to_json(*current()));
    } else {
      EXPECT_FALSE(current().has_value());
      EXPECT_FALSE(keychain.item().has_value());
    }
  }
}

TEST_F(AuthTokenTest, KeychainSaveOfARefreshHappensUnderTheSessionWriteLock) {
  using Op = platform::MemorySecretStore::Op;
  sign_in();
  set_expiry_in(-1s);
  keychain->close_gate(Op::Set);
  std::thread caller([&] { (void)auth->ensure_valid_token(*slot); });
  keychain->wait_at_gate(Op::Set);
  // A sign-out now would have to wait for the save to finish.
  const bool readable = slot->mu.try_lock_shared();
  if (readable) slot->mu.unlock_shared();
  EXPECT_FALSE(readable);
  keychain->open_gate(Op::Set);
  caller.join();
  EXPECT_EQ(keychain.item(), session_to_json(*current()));
}

TEST_F(AuthTokenTest, KeychainSaveFailureAfterRefreshKeepsTheNewSessionInMemory) {
  sign_in();
  set_expiry_in(-1s);
  keychain->fail_next(platform::MemorySecretStore::Op::Set,
                      {platform::SecretError::Kind::Failed, "locked"});
  logging::Capture cap;
  auto t = auth->ensure_valid_token(*slot);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(current()->access_token, *t);
  EXPECT_EQ(
      cap.find("token refreshed but keyring save failed — next launch may need sign-in").size(),
      1u);
  EXPECT_EQ(cap.find("token refreshed").size(), 1u);
}

TEST_F(AuthTokenTest, TokenFromAForcedRefreshRejectedAgainEndsTheSession) {
  const TokenSession first = sign_in();
  auto forced = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_TRUE(forced.has_value());

  // With 50 seconds left the same rejection does not end anything.
  set_expiry_in(50s);
  auth->report_retry_401(*slot, forced->access_token);
  EXPECT_TRUE(current().has_value());
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(service().count_requests(kRefresh), 1u);  // within 30 s: handed back again

  set_expiry_in(3600s);
  logging::Capture cap;
  auto again = auth->refresh_with_mode(*slot, current()->access_token, RefreshMode::Forced);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().fmt(),
            "Your session has expired. Please sign in again. (The server rejected a freshly "
            "refreshed token.)");
  EXPECT_FALSE(current().has_value());
  EXPECT_EQ(event_reasons(), std::vector<std::string>{R"({"reason":"expired"})"});
  EXPECT_EQ(cap.find("server rejected a token issued after a 401 — signing out").size(), 1u);
  EXPECT_TRUE(keychain.item().has_value());  // "expired" leaves the item for the sign-out
}

TEST_F(AuthTokenTest, AForcedTokenThatServedAWhileIsRenewedWhenRefusedEarly) {
  // The first early refusal: a forced refresh hands out a fresh token, which then serves.
  const TokenSession first = sign_in();
  auto fresh = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().fmt();

  // Five minutes on, the service refuses that token early too: a first refusal of it,
  // met with a new token, while the refresh token is good.
  clock->advance(5min);
  auto renewed = auth->refresh_with_mode(*slot, fresh->access_token, RefreshMode::Forced);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().fmt();
  EXPECT_NE(renewed->access_token, fresh->access_token);
  EXPECT_EQ(service().count_requests(kRefresh), 2u);
  EXPECT_EQ(current()->access_token, renewed->access_token);
  EXPECT_TRUE(app->events().empty());

  // The request repeated with the renewed token is refused again: that ends the session.
  auth->report_retry_401(*slot, renewed->access_token);
  EXPECT_FALSE(current().has_value());
  EXPECT_EQ(event_reasons(), std::vector<std::string>{R"({"reason":"expired"})"});
}

TEST_F(AuthTokenTest, ReportRetry401WithAnOrdinaryTokenForcesARefreshInstead) {
  for (const bool within_window : {true, false}) {
    SCOPED_TRACE(within_window ? "29 s after the refresh" : "31 s after the refresh");
    service().reset();
    sign_in();
    set_expiry_in(-1s);
    auto normal = auth->ensure_valid_token(*slot);
    ASSERT_TRUE(normal.has_value());
    EXPECT_EQ(service().count_requests(kRefresh), 1u);
    clock->advance(within_window ? 29s : 31s);
    auth->report_retry_401(*slot, *normal);
    EXPECT_EQ(service().count_requests(kRefresh), within_window ? 1u : 2u);
    ASSERT_TRUE(current().has_value());
    EXPECT_EQ(current()->access_token == *normal, within_window);
    EXPECT_TRUE(app->events().empty());
  }
}

TEST_F(AuthTokenTest, ReportRetry401WithThePreviousSessionsTokenEndsNothing) {
  const TokenSession first = sign_in();
  auto forced = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_TRUE(forced.has_value());
  ASSERT_TRUE(commands::login(*auth, *slot, kEmail, kPassword).has_value());
  const TokenSession second = current().value();
  auth->report_retry_401(*slot, forced->access_token);
  EXPECT_EQ(current(), second);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(AuthTokenTest, RefreshFailureBodiesAreRedacted) {
  const TokenSession first = sign_in();
  const std::string body = "refresh=" + first.refresh_token + " access=" + first.access_token +
                           " device=" + first.device_id + " " + std::string(600, 'x');
  service().script(kRefresh, Json::array({{{"status", 502}, {"body", body}}}));
  logging::Capture cap;
  auto r = auth->refresh_with_mode(*slot, first.access_token, RefreshMode::Forced);
  ASSERT_FALSE(r.has_value());
  const std::string redacted =
      "refresh=[REDACTED] access=[REDACTED] device=[REDACTED] " + std::string(600, 'x');
  EXPECT_EQ(r.error().fmt(), "Token store error: Refresh failed (502 Bad Gateway): " + redacted);
  auto lines = cap.find("auth refresh: server returned non-success status");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Warn);
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "body_preview")),
            redacted.substr(0, 512));
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "status")), "502");
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "endpoint")), "v2/users/refresh");
}

TEST_F(AuthTokenTest, NoSessionMeansNoToken) {
  auto t = auth->ensure_valid_token(*slot);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), AuthError::Kind::NoSession);
  auto r = auth->refresh_with_mode(*slot, "x", RefreshMode::Forced);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AuthError::Kind::NoSession);
  EXPECT_EQ(service().count_requests(kRefresh), 0u);
}

}  // namespace
}  // namespace qm::auth
