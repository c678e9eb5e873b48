#include "auth/auth_coordinator.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth_test_support.h"
#include "logging/log.h"

namespace qm::auth {
namespace {

using testing::RecordingSink;
using testing::ScopedMemoryKeychain;

TEST(SessionReason, DetectsDeletedAccountsOnlyFromDetail) {
  struct Case {
    const char* body;
    SessionExpiredReason want;
  };
  const Case cases[] = {
      {R"({"detail":"User not found"})", SessionExpiredReason::AccountDeleted},
      {R"({"detail":"USER NOT FOUND"})", SessionExpiredReason::AccountDeleted},
      {R"({"detail":"Sorry, this user does not exist anymore."})",
       SessionExpiredReason::AccountDeleted},
      {R"({"detail":"Token expired"})", SessionExpiredReason::Expired},
      {R"({"message":"user not found"})", SessionExpiredReason::Expired},
      {R"({"detail":404})", SessionExpiredReason::Expired},
      {R"({"detail":["user not found"]})", SessionExpiredReason::Expired},
      {R"(["user not found"])", SessionExpiredReason::Expired},
      {"", SessionExpiredReason::Expired},
      {"user not found", SessionExpiredReason::Expired},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_session_reason(c.body), c.want) << c.body;
}

class SessionTeardown : public ::testing::Test {
 protected:
  void SetUp() override {
    TokenSession s;
    s.access_token = "a";
    s.refresh_token = "r";
    s.device_id = "d";
    slot.session = s;
    keychain->put(kKeychainService, kKeychainAccount, session_to_json(s));
  }
  ScopedMemoryKeychain keychain;
  std::shared_ptr<RecordingSink> app = std::make_shared<RecordingSink>();
  AuthCoordinator coordinator{app};
  SessionSlot slot;
};

TEST_F(SessionTeardown, ReasonDecidesWhetherTheKeychainItemGoes) {
  coordinator.handle_session_expired(slot, SessionExpiredReason::Expired);
  EXPECT_FALSE(slot.session.has_value());
  EXPECT_TRUE(keychain.item().has_value());

  coordinator.handle_session_expired(slot, SessionExpiredReason::AccountDeleted);
  EXPECT_FALSE(keychain.item().has_value());
  // A missing item counts as removed; the event still goes out.
  coordinator.handle_session_expired(slot, SessionExpiredReason::AccountDeleted);

  auto events = app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "auth://session-expired");
  EXPECT_EQ(events[0].second.dump(), R"({"reason":"expired"})");
  EXPECT_EQ(events[1].second.dump(), R"({"reason":"account_deleted"})");
  EXPECT_EQ(events[2].second.dump(), R"({"reason":"account_deleted"})");
  EXPECT_FALSE(coordinator.teardown_running());
}

TEST_F(SessionTeardown, FailuresAreLoggedAndTheRestStillRuns) {
  logging::Capture cap;
  app->set_fail(true);
  keychain->fail_next(platform::MemorySecretStore::Op::Remove,
                      {platform::SecretError::Kind::Unavailable, "Secret Service not reachable"});
  coordinator.handle_session_expired(slot, SessionExpiredReason::AccountDeleted);
  EXPECT_FALSE(slot.session.has_value());
  EXPECT_FALSE(coordinator.teardown_running());
  EXPECT_EQ(
      cap.find("auth coordinator: keyring purge failed during account-deleted teardown").size(),
      1u);
  auto emit_lines = cap.find("auth coordinator: emit failed; user may not be bounced to sign-in");
  ASSERT_EQ(emit_lines.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(emit_lines[0], "event")), "auth://session-expired");

  // The flag was reset, so the next teardown runs in full.
  app->set_fail(false);
  coordinator.handle_session_expired(slot, SessionExpiredReason::Expired);
  EXPECT_EQ(app->events().size(), 1u);
}

TEST_F(SessionTeardown, SimultaneousTeardownsCollapseIntoOne) {
  app->hold();
  std::thread first(
      [&] { coordinator.handle_session_expired(slot, SessionExpiredReason::AccountDeleted); });
  app->wait_entered(1);
  std::vector<std::thread> others;
  for (int i = 0; i < 9; ++i) {
    others.emplace_back(
        [&] { coordinator.handle_session_expired(slot, SessionExpiredReason::AccountDeleted); });
  }
  for (auto& t : others) t.join();  // they return while the first one still runs
  EXPECT_TRUE(coordinator.teardown_running());
  app->release();
  first.join();
  EXPECT_EQ(app->events().size(), 1u);
  EXPECT_EQ(keychain->calls(platform::MemorySecretStore::Op::Remove), 1u);
}

}  // namespace
}  // namespace qm::auth
