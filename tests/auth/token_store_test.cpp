#include "auth/token_store.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "auth/models.h"
#include "auth_test_support.h"
#include "logging/log.h"

namespace qm::auth {
namespace {

using namespace std::chrono_literals;
using testing::ScopedMemoryKeychain;

platform::UtcTime at(std::string_view text) {
  return platform::parse_rfc3339(text).value();
}

TokenSession sample() {
  TokenSession s;
  s.access_token = "acc";
  s.refresh_token = "ref";
  s.expires_utc = at("2025-03-01T09:30:00Z");
  s.token_type = "Bearer";
  s.session_id = "sess-1";
  s.device_id = "dev-1";
  return s;
}

TEST(TokenSessionJson, WritesEightKeysInOrderWithFewestFractionDigits) {
  struct Case {
    const char* expiry;
    const char* written;
  };
  const Case cases[] = {
      {"2025-03-01T09:30:00Z", "2025-03-01T09:30:00Z"},
      {"2025-03-01T09:30:00.5Z", "2025-03-01T09:30:00.500Z"},
      {"2025-03-01T09:30:00.000001Z", "2025-03-01T09:30:00.000001Z"},
      {"2025-03-01T09:30:00.120000Z", "2025-03-01T09:30:00.120Z"},
      {"2025-03-01T09:30:00.000000007Z", "2025-03-01T09:30:00.000000007Z"},
      {"2025-03-01T11:30:00.25+02:00", "2025-03-01T09:30:00.250Z"},
  };
  for (const auto& c : cases) {
    TokenSession s = sample();
    s.expires_utc = at(c.expiry);
    EXPECT_EQ(
        session_to_json(s),
        std::string(R"({"access_token":"acc","refresh_token":"ref","expires_utc":")") + c.written +
            R"(","token_type":"Bearer","session_id":"sess-1","device_id":"dev-1","user_name":null,"user_id":null})")
        << c.expiry;
  }
}

TEST(TokenSessionJson, RoundTripsEveryFieldToTheNanosecond) {
  TokenSession s = sample();
  s.expires_utc = at("2031-12-31T23:59:59.123456789Z");
  s.session_id.reset();
  s.user_name = "Ada \"Countess\" Lovelace";
  s.user_id = "u-42";
  auto back = session_from_json(session_to_json(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(TokenSessionJson, StrictReading) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: must parse
  };
  const Case cases[] = {
      {"{}", "access_token"},
      {R"({"access_token":"a","expires_utc":"2025-03-01T09:30:00Z","device_id":"d"})",
       "refresh_token"},
      {R"({"access_token":"a","refresh_token":"r","device_id":"d"})", "expires_utc"},
      {R"({"access_token":"a","refresh_token":"r","expires_utc":"2025-03-01T09:30:00Z"})",
       "device_id"},
      {R"({"access_token":"a","refresh_token":"r","expires_utc":"2025-03-01","device_id":"d"})",
       "expires_utc"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_utc":"2025-03-01T09:30:00Z","device_id":"d"})",
       "access_token"},
      {R"({"access_token":7,"refresh_token":"r","expires_utc":"2025-03-01T09:30:00Z","device_id":"d"})",
       "access_token"},
      {R"({"access_token":"a","refresh_token":"r","expires_utc":"2025-03-01T09:30:00Z","device_id":"d","user_id":3})",
       "user_id"},
      {R"(["access_token"])", "object"},
      {R"({"access_token":"a","refresh_token":"r","expires_utc":"2025-03-01T09:30:00Z","device_id":"d"})",
       nullptr},
      {R"({"access_token":"a","refresh_token":"r","expires_utc":"2025-03-01T09:30:00Z","device_id":"d","session_id":null,"extra":{"x":1}})",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = session_from_json(c.text);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

TEST(TokenSessionJson, DefaultsAndConversions) {
  auto s = session_from_json(
      R"({"access_token":"a","refresh_token":"r","expires_utc":"2025-03-01T10:30:00.5+01:00","device_id":"d","session_id":null,"future":true})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->token_type, "Bearer");
  EXPECT_FALSE(s->session_id.has_value());
  EXPECT_EQ(s->expires_utc, at("2025-03-01T09:30:00.5Z"));
  // The unknown key is not carried into the next save.
  EXPECT_EQ(
      session_to_json(*s),
      R"({"access_token":"a","refresh_token":"r","expires_utc":"2025-03-01T09:30:00.500Z","token_type":"Bearer","session_id":null,"device_id":"d","user_name":null,"user_id":null})");
}

TEST(TokenSessionJson, SyntaxErrorsDoNotQuoteTheText) {
  auto r = session_from_json(R"({"access_token":"secret-token-value)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("secret-token"), std::string::npos) << r.error();
}

TEST(TokenSessionJson, PublicFormHasNoTokens) {
  TokenSession s = sample();
  s.user_name = "Ada";
  EXPECT_EQ(
      session_public_json(s).dump(),
      R"({"expires_utc":"2025-03-01T09:30:00Z","token_type":"Bearer","session_id":"sess-1","device_id":"dev-1","user_name":"Ada","user_id":null})");
}

TEST(TokenStore, MissingItemLoadsAsNoSessionAndClearsTwice) {
  ScopedMemoryKeychain kc;
  logging::Capture cap;
  auto loaded = TokenStore::load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(TokenStore::clear().has_value());
  EXPECT_TRUE(TokenStore::clear_async().has_value());
}

TEST(TokenStore, SaveLoadClear) {
  ScopedMemoryKeychain kc;
  TokenSession s = sample();
  s.expires_utc = at("2025-03-01T09:30:00.000000001Z");
  ASSERT_TRUE(TokenStore::save_async(s).has_value());
  EXPECT_EQ(kc.item(), session_to_json(s));
  auto loaded = TokenStore::load_async();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, s);
  s.access_token = "acc-2";
  ASSERT_TRUE(TokenStore::save(s).has_value());
  EXPECT_EQ(TokenStore::load()->value().access_token, "acc-2");
  ASSERT_TRUE(TokenStore::clear().has_value());
  EXPECT_FALSE(kc.item().has_value());
}

TEST(TokenStore, UnparsableItemFailsAndStays) {
  ScopedMemoryKeychain kc;
  kc->put(kKeychainService, kKeychainAccount, "{}");
  auto loaded = TokenStore::load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AuthError::Kind::Json);
  EXPECT_NE(loaded.error().fmt().find("access_token"), std::string::npos) << loaded.error().fmt();
  EXPECT_EQ(kc.item(), "{}");
}

TEST(TokenStore, KeychainFailures) {
  using Op = platform::MemorySecretStore::Op;
  using Kind = platform::SecretError::Kind;
  ScopedMemoryKeychain kc;
  kc->put(kKeychainService, kKeychainAccount, session_to_json(sample()));
  {
    // A keychain that cannot be read counts as signed out, with one warning.
    logging::Capture cap;
    kc->fail_next(Op::Get,
                  {Kind::Unavailable, "Secret Service not reachable while reading: no bus"});
    auto loaded = TokenStore::load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    auto lines = cap.find("Failed to load token session — treating as no session");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(logging::value_text(*logging::field(lines[0], "error")),
              "Secret Service not reachable while reading: no bus");
  }
  kc->fail_next(Op::Get, {Kind::Unaddressable, "cannot address"});
  auto unaddressable = TokenStore::load();
  ASSERT_FALSE(unaddressable.has_value());
  EXPECT_EQ(unaddressable.error().fmt(), "Token store error: cannot address");

  kc->fail_next(Op::Set, {Kind::Failed, "collection is locked"});
  auto saved = TokenStore::save_async(sample());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().fmt(), "Token store error: collection is locked");

  kc->fail_next(Op::Remove, {Kind::Failed, "prompt dismissed"});
  auto cleared = TokenStore::clear_async();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().fmt(), "Token store error: prompt dismissed");
  EXPECT_TRUE(kc.item().has_value());
}

TEST(TokenStore, PoolTaskFailureIsReported) {
  auto r = TokenStore::run_blocking<void>(
      []() -> AuthResult<void> { throw std::runtime_error("worker died"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "Token store error: keyring task failed: worker died");
}

}  // namespace
}  // namespace qm::auth
