// The keychain layer over the Secret Service. The tests that touch a real keyring run
// only inside the private D-Bus session that scripts/test starts (QM_KEYRING_TEST=1
// and a Secret Service answering), so a developer's own keyring is never written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "auth/token_store.h"
#include "auth/user_context.h"
#include "auth_test_support.h"
#include "logging/log.h"
#include "platform/secret_store.h"
#include "support/test_env.h"

namespace qm::auth {
namespace {

using namespace std::chrono_literals;
using platform::LibsecretStore;
using platform::SecretError;

class SecretLibsecret : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* flag = std::getenv("QM_KEYRING_TEST");
    if (flag == nullptr || std::string(flag) != "1") {
      GTEST_SKIP() << "set QM_KEYRING_TEST=1 inside a private D-Bus session with a keyring "
                      "(scripts/test does)";
    }
    auto probe = LibsecretStore::probe();
    // The flag promises a keyring: one that does not answer is a broken set-up, not a skip.
    if (!probe)
      GTEST_FAIL() << "QM_KEYRING_TEST=1 but no Secret Service answers: " << probe.error().message;
    store = std::make_shared<LibsecretStore>();
    old = platform::set_secret_store(store);
    (void)store->remove(kService, "a");
    (void)store->remove(kService, "b");
    (void)TokenStore::clear();
  }
  void TearDown() override {
    if (store) {
      (void)store->remove(kService, "a");
      (void)store->remove(kService, "b");
      (void)TokenStore::clear();
      platform::set_secret_store(old);
    }
  }
  static constexpr const char* kService = "quillmark-keychain-test";
  std::shared_ptr<LibsecretStore> store;
  std::shared_ptr<platform::SecretStore> old;
};

TEST_F(SecretLibsecret, ItemsAreAddressedByServiceAndAccount) {
  auto missing = store->get(kService, "a");
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(store->remove(kService, "a").has_value()) << "deleting a missing item is no failure";

  ASSERT_TRUE(store->set(kService, "a", "first \xE2\x9C\x93").has_value());
  ASSERT_TRUE(store->set(kService, "b", "other").has_value());
  ASSERT_TRUE(store->set(kService, "a", "second").has_value());  // replaces, no second item
  EXPECT_EQ(store->get(kService, "a")->value_or(""), "second");
  EXPECT_EQ(store->get(kService, "b")->value_or(""), "other");
  EXPECT_FALSE(store->get("quillmark-other-service", "a")->has_value());

  ASSERT_TRUE(store->remove(kService, "a").has_value());
  EXPECT_FALSE(store->get(kService, "a")->has_value());
  EXPECT_EQ(store->get(kService, "b")->value_or(""), "other");

  auto bad = store->get("", "a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SecretError::Kind::Unaddressable);
}

TEST_F(SecretLibsecret, SessionSurvivesARestart) {
  TokenSession s;
  s.access_token = "acc";
  s.refresh_token = "ref";
  s.expires_utc = platform::parse_rfc3339("2030-01-02T03:04:05.123456789Z").value();
  s.token_type = "Bearer";
  s.session_id = "sess";
  s.device_id = "dev";
  s.user_name = "Ada Lovelace";
  s.user_id = "u-1";
  ASSERT_TRUE(TokenStore::save_async(s).has_value());

  // A new process would start with a fresh store object and an empty slot.
  platform::set_secret_store(std::make_shared<LibsecretStore>());
  user_context::clear_session();
  auto slot = std::make_shared<SessionSlot>();
  logging::Capture cap;
  testing::restore_at_startup(slot, platform::ManualClock(s.expires_utc - 1s));
  ASSERT_TRUE(slot->session.has_value());
  EXPECT_EQ(*slot->session, s);
  EXPECT_EQ(user_context::user_id_str(), "u-1");
  EXPECT_EQ(user_context::user_name_str(), "Ada Lovelace");
  auto lines = cap.find("Session restored from keyring");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "access_token_expired")), "false");

  ASSERT_TRUE(TokenStore::clear_async().has_value());
  auto empty = std::make_shared<SessionSlot>();
  testing::restore_at_startup(empty, platform::ManualClock(s.expires_utc));
  EXPECT_FALSE(empty->session.has_value());
  EXPECT_EQ(cap.find("no persisted session in keyring \u2014 user must sign in").size(), 1u);
}

// Without any Secret Service the store fails with a clear text and writes no file.
TEST(SecretUnreachable, FailsClearlyAndNeverFallsBackToAFile) {
  test::TempDir home;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  test::ScopedEnv backend("SECRET_BACKEND", "file");
  test::ScopedEnv h("HOME", home.path().string());
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  if (LibsecretStore::probe())
    GTEST_SKIP() << "this process already holds a session-bus connection";

  auto store = std::make_shared<LibsecretStore>();
  auto old = platform::set_secret_store(store);
  struct Restore {
    std::shared_ptr<platform::SecretStore> old;
    ~Restore() { platform::set_secret_store(old); }
  } restore{old};

  auto got = store->get(kKeychainService, kKeychainAccount);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, SecretError::Kind::Unavailable);
  EXPECT_EQ(got.error().message.rfind(
                "Secret Service not reachable while reading the keychain item: ", 0),
            0u)
      << got.error().message;

  logging::Capture cap;
  auto loaded = TokenStore::load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(cap.find("Failed to load token session — treating as no session").size(), 1u);

  TokenSession s;
  s.access_token = "acc";
  s.refresh_token = "ref";
  s.device_id = "dev";
  auto saved = TokenStore::save_async(s);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(
      saved.error().fmt().rfind("Token store error: Secret Service not reachable while writing", 0),
      0u)
      << saved.error().fmt();
  EXPECT_FALSE(TokenStore::clear().has_value());

  // Nothing was written anywhere under the home folder.
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.path())) {
    if (e.is_regular_file()) written.push_back(e.path().string());
  }
  EXPECT_TRUE(written.empty()) << written.front();
}

// The start-up restore reads the keychain through the store and the bootstrap task.
TEST(SessionRestore, OutcomesAndLogLines) {
  testing::ScopedMemoryKeychain kc;
  user_context::clear_session();
  logging::Capture cap;
  auto slot = std::make_shared<SessionSlot>();
  testing::restore_at_startup(slot, platform::ManualClock(std::chrono::system_clock::now()));
  EXPECT_FALSE(slot->session.has_value());
  EXPECT_EQ(cap.find("no persisted session in keyring \u2014 user must sign in").size(), 1u);

  TokenSession s;
  s.access_token = "acc";
  s.refresh_token = "ref";
  s.expires_utc = platform::parse_rfc3339("2030-01-02T03:04:05Z").value();
  s.device_id = "dev";
  kc->put(kKeychainService, kKeychainAccount, session_to_json(s));
  testing::restore_at_startup(slot, platform::ManualClock(s.expires_utc));
  EXPECT_EQ(slot->session, s);
  EXPECT_EQ(user_context::user_id_str(), "-");
  EXPECT_EQ(user_context::user_name_str(), "unknown");
  auto lines = cap.find("Session restored from keyring");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "lifecycle");
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "user_id")), "-");
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "user")), "None");
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "access_token_expired")), "true");

  kc->put(kKeychainService, kKeychainAccount, "{}");
  auto other = std::make_shared<SessionSlot>();
  testing::restore_at_startup(other, platform::ManualClock(s.expires_utc));
  EXPECT_FALSE(other->session.has_value());
  EXPECT_EQ(cap.find("TokenStore::load failed at startup").size(), 1u);
}

}  // namespace
}  // namespace qm::auth
