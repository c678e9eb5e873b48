// The profile client against the service stand-in.
#include <gtest/gtest.h>

#include "auth/commands.h"
#include "auth_test_support.h"
#include "logging/log.h"

namespace qm::auth {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using testing::AuthServiceTest;

constexpr const char* kProfile = "users/profile";
using testing::kRefresh;

class ProfileTest : public AuthServiceTest {};

TEST_F(ProfileTest, ReturnsTheServicesObjectUnchangedWithUnknownKeysInOrder) {
  const TokenSession s =
      sign_in(Json::parse(R"({"id":"u-77","first_name":"Ada","last_name":"Lovelace",
      "profile":{"zeta_flag":true,"alpha":{"b":1,"a":[2,{"y":null,"x":"1"}]},"plan":"family"}})"));
  // The exact text the service sends for this token.
  auto direct = http->send([&] {
    auto r = platform::HttpRequest::get(api_base() + kProfile);
    r.bearer_token = s.access_token;
    return r;
  }());
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(direct->status, 200);

  auto answer = commands::get_user_profile(*profile);
  ASSERT_TRUE(answer.has_value()) << answer.error().fmt();
  EXPECT_EQ(answer->dump(), direct->body);
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"zeta_flag", "alpha", "plan"}));

  auto parsed = profile->get_full_profile();
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->has_value());
  const UserProfileResponse& p = **parsed;
  EXPECT_EQ(p.id, "u-77");
  EXPECT_TRUE(p.is_active);
  EXPECT_TRUE(p.created_at.has_value());
  ASSERT_NE(p.source("imessages"), nullptr);
  ASSERT_NE(p.source("whatsapp"), nullptr);
  EXPECT_TRUE(p.source("imessages")->extra_data.has_value());
}

TEST_F(ProfileTest, FillsInTheUserOnceAndSavesOnlyWhenSomethingChanged) {
  struct Case {
    const char* name;
    Json profile;                             // merged over the stand-in's profile
    std::optional<std::string> session_id;    // user id already in the session
    std::optional<std::string> session_name;  // user name already in the session
    std::optional<std::string> want_id;
    std::optional<std::string> want_name;
    bool saved;
  };
  const Case cases[] = {
      {"first and last",
       Json::parse(R"({"id":"u-1","first_name":"Ada","last_name":"Lovelace"})"),
       {},
       {},
       "u-1",
       "Ada Lovelace",
       true},
      {"first only",
       Json::parse(R"({"id":"u-1","first_name":"Ada","last_name":null})"),
       {},
       {},
       "u-1",
       "Ada",
       true},
      {"empty first",
       Json::parse(R"({"id":"u-1","first_name":"","last_name":"Lovelace"})"),
       {},
       {},
       "u-1",
       "Lovelace",
       true},
      {"no name",
       Json::parse(R"({"id":"u-1","first_name":null,"last_name":""})"),
       {},
       {},
       "u-1",
       {},
       true},
      {"empty id",
       Json::parse(R"({"id":"","first_name":null,"last_name":null})"),
       {},
       {},
       {},
       {},
       false},
      {"kept", Json::parse(R"({"id":"u-2","first_name":"Ada","last_name":"Lovelace"})"), "u-old",
       "Old Name", "u-old", "Old Name", false},
  };
  using Op = platform::MemorySecretStore::Op;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().reset();
    user_context::clear_session();
    sign_in(Json{{"profile", c.profile}});
    {
      std::unique_lock lock(slot->mu);
      slot->session->user_id = c.session_id;
      slot->session->user_name = c.session_name;
    }
    const std::size_t saves_before = keychain->calls(Op::Set);
    auto p = profile->get_full_profile();
    ASSERT_TRUE(p.has_value()) << p.error().fmt();
    auto s = current().value();
    EXPECT_EQ(s.user_id, c.want_id);
    EXPECT_EQ(s.user_name, c.want_name);
    EXPECT_EQ(keychain->calls(Op::Set) - saves_before, c.saved ? 1u : 0u);
    if (c.saved) {
      EXPECT_EQ(keychain.item(), session_to_json(s));
    }
    if (c.saved && c.want_id) {
      EXPECT_EQ(user_context::user_id_str(), *c.want_id);
    }
    if (c.saved && c.want_name) {
      EXPECT_EQ(user_context::user_name_str(), *c.want_name);
    }
  }
}

TEST_F(ProfileTest, RejectsAnswersOfTheWrongShape) {
  struct Case {
    Json body;
    const char* message_start;  // nullptr: parses
  };
  const Case cases[] = {
      {Json::parse(R"({"id":"u","is_active":null})"), "JSON error: "},
      {Json::parse(R"({"id":"u","is_active":"yes"})"), "JSON error: "},
      {Json::parse(R"({"id":5})"), "JSON error: "},
      {Json::parse(R"({"created_at":"yesterday"})"), "JSON error: "},
      {Json::parse(
           R"({"external_sources":[{"source_name":"imessages","extra_data":{"last_imsg_id":1.5}}]})"),
       "JSON error: "},
      {Json::parse(R"({"external_sources":[{"extra_data":{"first_msg_id":2147483648}}]})"),
       "JSON error: "},
      {Json::parse(R"({"external_sources":{"source_name":"imessages"}})"), "JSON error: "},
      {Json::parse(R"([1,2])"), "JSON error: "},
      {Json::parse(R"({"id":"u","created_at":"2024-05-01T12:00:00+02:00","privacy_consent":{"v":2},
                      "external_sources":[{"source_name":"whatsapp","extra_data":{"last_wamsg_id":"abc"}}]})"),
       nullptr},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    service().script(kProfile, Json::array({{{"status", 200}, {"body", c.body}}}));
    auto p = profile->get_full_profile();
    if (c.message_start == nullptr) {
      ASSERT_TRUE(p.has_value()) << p.error().fmt();
      EXPECT_FALSE((*p)->is_active);
      EXPECT_EQ((*p)->created_at, platform::parse_rfc3339("2024-05-01T10:00:00Z").value());
      EXPECT_EQ((*p)->source("whatsapp")->extra_data->last_wamsg_id, Json("abc"));
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().fmt().rfind(c.message_start, 0), 0u) << p.error().fmt();
      EXPECT_EQ(p.error().to_app_error().code(), std::string("other.unspecified"));
    }
  }
}

TEST_F(ProfileTest, UnauthorizedThenSuccessRefreshesOnceAndKeepsTheSession) {
  const TokenSession first = sign_in();
  service().script(kProfile, Json::parse(R"([{"action":"unauthorized"}])"));
  logging::Capture cap;
  auto p = profile->get_full_profile();
  ASSERT_TRUE(p.has_value()) << p.error().fmt();
  std::vector<std::string> order;
  for (const auto& r : service().requests()) order.push_back(r["endpoint"]);
  EXPECT_EQ(order, (std::vector<std::string>{"v2/users/login", kProfile, kRefresh, kProfile}));
  ASSERT_TRUE(current().has_value());
  EXPECT_NE(current()->access_token, first.access_token);
  EXPECT_EQ(service().requests(kProfile).at(1)["authorization"],
            "Bearer " + current()->access_token);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(cap.find("user_profile_service: profile fetch hit 401 — forcing token refresh and "
                     "retrying once")
                .size(),
            1u);
}

TEST_F(ProfileTest, UnauthorizedTwiceEndsTheSessionAsExpired) {
  sign_in();
  service().script(kProfile,
                   Json::parse(R"([{"action":"unauthorized"},{"action":"unauthorized"}])"));
  auto p = profile->get_full_profile();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(
      p.error().to_app_error().to_json().dump(),
      R"j({"kind":"Auth","code":"auth.session_expired","message":"Your session has expired. Please sign in again. (Profile 401: {\"detail\":\"Could not validate credentials\"})"})j");
  EXPECT_FALSE(current().has_value());
  EXPECT_EQ(event_reasons(), std::vector<std::string>{R"({"reason":"expired"})"});
  EXPECT_TRUE(keychain.item().has_value());
  EXPECT_EQ(service().count_requests(kProfile), 2u);  // never a third try
  EXPECT_EQ(service().count_requests(kRefresh), 1u);
}

TEST_F(ProfileTest, DeletedAccountEndsTheSessionAndDeletesTheKeychainItem) {
  for (const char* how : {"deleted at the service", "410", "refresh answered 410"}) {
    SCOPED_TRACE(how);
    service().reset();
    auto a = std::make_shared<testing::RecordingSink>();
    coordinator = std::make_shared<AuthCoordinator>(a);
    auth = std::make_shared<AuthService>(api_base(), settings, http, coordinator, clock);
    profile = std::make_shared<UserProfileService>(api_base(), http, slot, auth);
    sign_in();
    const std::string what = how;
    if (what == "deleted at the service") {
      service().delete_user(user["id"]);
    } else if (what == "410") {
      service().script(kProfile, Json::parse(R"([{"status":410,"body":{"detail":"Gone"}}])"));
    } else {
      set_expiry_in(-1s);
      service().delete_user(user["id"]);
    }
    auto r = commands::get_user_profile(*profile);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_json().dump(),
              R"({"kind":"Auth","code":"auth.user_not_found","message":"User does not exist"})");
    EXPECT_FALSE(current().has_value());
    EXPECT_FALSE(keychain.item().has_value());
    auto events = a->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "auth://session-expired");
    EXPECT_EQ(events[0].second.dump(), R"({"reason":"account_deleted"})");
    EXPECT_EQ(service().count_requests(kRefresh), what == "refresh answered 410" ? 1u : 0u);
  }
}

TEST_F(ProfileTest, OtherFailures) {
  auto none = commands::get_user_profile(*profile);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_json().dump(),
            R"({"kind":"Auth","code":"auth.no_session","message":"No active session"})");

  sign_in();
  service().script(
      kProfile,
      Json::parse(R"([{"status":503,"body":{"detail":"maintenance"}},{"action":"malformed"}])"));
  auto down = commands::get_user_profile(*profile);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind(), error::Kind::Network);
  EXPECT_STREQ(down.error().code(), "net.http_5xx");
  auto garbled = commands::get_user_profile(*profile);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind(), error::Kind::Network);
  EXPECT_TRUE(current().has_value());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(ProfileTest, SyncCompleteFlags) {
  sign_in();
  logging::Capture cap;
  ASSERT_TRUE(profile->update_sync_complete(SyncSource::IMessage, true).has_value());
  ASSERT_TRUE(profile->update_sync_complete(SyncSource::WhatsApp, false).has_value());
  auto users = service().admin("GET", "users")["users"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["sync_complete"].dump(), R"({"imessages":true,"whatsapp":false})");
  auto ok = cap.find("sync_complete POST ok — imessages sync_complete set to true (HTTP 200)");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].target, "sync_complete");
  EXPECT_EQ(logging::value_text(*logging::field(ok[0], "phase")), "post_after");
  auto sent = service().requests("whatsapp/sync_complete");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"].dump(), R"({"source":"whatsapp","is_complete":false})");
}

TEST_F(ProfileTest, SyncCompleteFailureLogsAPreviewAndFailsWithTheStatus) {
  sign_in();
  const std::string body(700, 'e');
  service().script("imessages/sync_complete", Json::array({{{"status", 500}, {"body", body}}}));
  logging::Capture cap;
  auto r = profile->update_sync_complete(SyncSource::IMessage, false);
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(r.error().kind(), AuthError::Kind::Http);
  EXPECT_EQ(r.error().http_failure().status, std::uint16_t{500});
  auto lines =
      cap.find("sync_complete POST failed — imessages sync_complete=false returned HTTP 500");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Warn);
  EXPECT_EQ(logging::value_text(*logging::field(lines[0], "body_preview")), body.substr(0, 512));
}

TEST_F(ProfileTest, SyncCompleteUnauthorizedThenSuccess) {
  sign_in();
  service().script("imessages/sync_complete", Json::parse(R"([{"action":"unauthorized"}])"));
  ASSERT_TRUE(profile->update_sync_complete(SyncSource::IMessage, true).has_value());
  EXPECT_EQ(service().count_requests("imessages/sync_complete"), 2u);
  EXPECT_EQ(service().count_requests(kRefresh), 1u);
  EXPECT_TRUE(current().has_value());
}

TEST_F(ProfileTest, SyncCompleteUnauthorizedTwiceEndsTheSession) {
  sign_in();
  service().script("imessages/sync_complete",
                   Json::parse(R"([{"action":"unauthorized"},{"action":"unauthorized"}])"));
  auto r = profile->update_sync_complete(SyncSource::IMessage, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_failure().status, std::uint16_t{401});
  EXPECT_FALSE(current().has_value());
  EXPECT_EQ(event_reasons(), std::vector<std::string>{R"({"reason":"expired"})"});
}

}  // namespace
}  // namespace qm::auth
