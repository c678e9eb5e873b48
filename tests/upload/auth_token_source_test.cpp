// The accounts service behind the upload clients' token source, against the service
// stand-in: the token in force, a forced refresh, and the session ended for a deleted
// account.
#include <gtest/gtest.h>

#include "../auth/auth_test_support.h"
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
