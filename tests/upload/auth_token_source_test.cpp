// The accounts service behind the upload clients' token source, against the service
// stand-in: the token in force, a forced refresh, and the session ended for a deleted
// account.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../auth/auth_test_support.h"
#include "auth/token_store.h"
#include "support/test_env.h"
#include "upload/token_source.h"

namespace qm::upload {
namespace {

using auth::testing::AuthServiceTest;

class AuthTokenSourceTest : public AuthServiceTest {};

TEST_F(AuthTokenSourceTest, TokensRefreshAndSessionEnd) {
  AuthTokenSource tokens(auth, slot);
  auto none = tokens.current_token();
  ASSERT_FALSE(none);
  EXPECT_STREQ(none.error().code(), "auth.unspecified");
  EXPECT_EQ(none.error().message(), "No active session");

  auto session = sign_in();
  auto now = tokens.current_token();
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, session.access_token);

  auto fresh = tokens.force_refresh(session.access_token);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, session.access_token);
  EXPECT_EQ(current()->access_token, *fresh);
  EXPECT_EQ(tokens.current_token().value(), *fresh);

  tokens.handle_unauthorized(SessionEndReason::AccountDeleted);
  EXPECT_FALSE(current().has_value());
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].first, "auth://session-expired");
  EXPECT_FALSE(keychain.item().has_value());
  EXPECT_FALSE(tokens.current_token());
}

// A run's client ends its own account's session only, in one step: another account
// that signs in while the deleted account's keychain item is being purged keeps its
// session and its keychain item.
TEST_F(AuthTokenSourceTest, ADeletedAccountsTeardownSparesASignInThatComesMeanwhile) {
  auth::TokenSession ann = sign_in();
  ann.user_id = "ann";
  {
    std::unique_lock lock(slot->mu);
    slot->session = ann;
  }
  auth::TokenSession bob = ann;
  bob.user_id = "bob";
  bob.access_token = "bob-access";
  bob.refresh_token = "bob-refresh";

  UserBoundTokenSource tokens(auth, slot, std::string("ann"));
  keychain->close_gate(platform::MemorySecretStore::Op::Remove);
  std::thread teardown([&] { tokens.handle_unauthorized(SessionEndReason::AccountDeleted); });
  keychain->wait_at_gate(platform::MemorySecretStore::Op::Remove);

  // Bob signs in while ann's item is being purged (as the sign-in command does it).
  std::atomic<pid_t> tid{0};
  std::atomic<bool> signed_in{false};
  std::thread sign_in_bob([&] {
    tid = test::current_tid();
    {
      std::unique_lock lock(slot->mu);
      slot->session = bob;
    }
    EXPECT_TRUE(auth::TokenStore::save(bob).has_value());
    signed_in = true;
  });
  // The sign-in either went through or waits for the teardown to let the session go.
  EXPECT_TRUE(
      test::eventually([&] { return signed_in || (tid && test::thread_state(tid) == 'S'); }));
  keychain->open_gate(platform::MemorySecretStore::Op::Remove);
  teardown.join();
  sign_in_bob.join();

  EXPECT_EQ(current(), bob);
  EXPECT_EQ(keychain.item(), auth::session_to_json(bob));
  EXPECT_EQ(app->events().size(), 1u);  // ann's session was ended, once
}

// A run's token source says why its account can no longer be used: a session that ended
// during the sync (a refresh refused) is not another account signing in.
TEST_F(AuthTokenSourceTest, ARunsTokenSourceTellsASessionThatEndedFromAnotherAccount) {
  auth::TokenSession ann = sign_in();
  ann.user_id = "ann";
  {
    std::unique_lock lock(slot->mu);
    slot->session = ann;
  }
  UserBoundTokenSource tokens(auth, slot, std::string("ann"));
  service().script("v2/users/refresh", platform::Json::array({{{"status", 401}}}));
  ASSERT_FALSE(tokens.force_refresh(ann.access_token));
  ASSERT_FALSE(current().has_value()) << "the refused refresh ended the session";
  auto ended = tokens.current_token();
  ASSERT_FALSE(ended);
  EXPECT_STREQ(ended.error().code(), "auth.no_session");
  EXPECT_EQ(ended.error().message(), "you were signed out during the sync");

  auth::TokenSession bob = ann;
  bob.user_id = "bob";
  {
    std::unique_lock lock(slot->mu);
    slot->session = bob;
  }
  auto other = tokens.current_token();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the signed-in account changed during the sync");
}

TEST(SessionReasonFrom401, OneRuleForEveryClient) {
  struct Case {
    const char* body;
    SessionEndReason want;
  };
  const Case cases[] = {
      {R"({"detail":"User not found"})", SessionEndReason::AccountDeleted},
      {R"({"detail":"USER DOES NOT EXIST"})", SessionEndReason::AccountDeleted},
      {R"({"detail":"Token expired"})", SessionEndReason::Expired},
      {"not json", SessionEndReason::Expired},
  };
  for (const auto& c : cases) EXPECT_EQ(session_reason_from_401_body(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace qm::upload
