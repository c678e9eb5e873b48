#include "orchestrator/views.h"

#include <gtest/gtest.h>

#include "orchestrator/driver_fixture.h"

namespace qm::orchestrator {
namespace {

using platform::Json;

TEST(ChatSyncSummary, DecodesWithDefaultsAndWritesEveryKey) {
  auto empty = decode_chat_sync_summary(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(
      to_json(*empty).dump(),
      R"({"ranges":[],"totals":{"imessage":{"messages":0,"media":0},"whatsapp":{"messages":0,"media":0}}})");

  auto full = decode_chat_sync_summary(Json::parse(R"({
    "extra": 1,
    "ranges": [{"source":"imessage","chatRef":"c","targetTo":"2024-05-01T00:00:00+02:00",
                "status":"in_progress","more":true},
               {"source":"whatsapp","chatRef":"j","targetFrom":"a","targetTo":"b","coveredFrom":"c",
                "coveredThrough":"d","firstMsgId":-1,"lastMsgId":9007199254740993,"status":"complete",
                "messageCount":5,"mediaCount":2}],
    "totals": {"imessage": {"messages": 3, "other": 1}, "later": {}}})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(
      to_json(*full).dump(),
      R"({"ranges":[{"source":"imessage","chatRef":"c","targetFrom":null,"targetTo":"2024-05-01T00:00:00+02:00","coveredFrom":null,"coveredThrough":null,"firstMsgId":null,"lastMsgId":null,"status":"in_progress","messageCount":0,"mediaCount":0},)"
      R"({"source":"whatsapp","chatRef":"j","targetFrom":"a","targetTo":"b","coveredFrom":"c","coveredThrough":"d","firstMsgId":-1,"lastMsgId":9007199254740993,"status":"complete","messageCount":5,"mediaCount":2}],)"
      R"("totals":{"imessage":{"messages":3,"media":0},"whatsapp":{"messages":0,"media":0}}})");

  const char* bad[] = {
      R"({"ranges":[{"chatRef":"c","targetTo":"t","status":"s"}]})",
      R"({"ranges":[{"source":"i","targetTo":"t","status":"s"}]})",
      R"({"ranges":[{"source":"i","chatRef":"c","status":"s"}]})",
      R"({"ranges":[{"source":"i","chatRef":"c","targetTo":"t"}]})",
      R"({"ranges":[{"source":"i","chatRef":"c","targetTo":"t","status":"s","messageCount":null}]})",
      R"({"ranges":[{"source":"i","chatRef":"c","targetTo":"t","status":"s","mediaCount":1.5}]})",
      R"({"ranges":[{"source":"i","chatRef":"c","targetTo":"t","status":"s","firstMsgId":"1"}]})",
      R"({"ranges":{}})",
      R"({"totals":{"imessage":{"messages":"3"}}})",
      R"([])",
  };
  for (const char* b : bad) EXPECT_FALSE(decode_chat_sync_summary(Json::parse(b))) << b;
}

class ChatSummaryTest : public test::DriverFixture {};

TEST_F(ChatSummaryTest, AsksTheServiceAndMapsItsAnswers) {
  sign_in();
  // What the stand-in holds for a chat it never saw: no ranges, zero totals.
  auto ok = get_chat_sync_summary(*state, "imessage", "chat 1&2");
  ASSERT_TRUE(ok) << ok.error().fmt();
  EXPECT_EQ((*ok)["ranges"], Json::array());
  auto reqs = service().requests("sync-summary");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"]["chatRef"][0], "chat 1&2");
  EXPECT_EQ(reqs[0]["query"]["source"][0], "imessage");

  // 401, refresh, then the answer.
  service().script("sync-summary", Json::array({{{"action", "unauthorized"}}}));
  EXPECT_TRUE(get_chat_sync_summary(*state, "whatsapp", "j"));

  struct Case {
    Json script;
    const char* code;
    std::optional<std::uint16_t> status;
    const char* message_start;
  };
  const std::string long_body(1000, 'y');
  const Case cases[] = {
      {{{"status", 500}, {"body", long_body}}, "net.http_5xx", 500, "sync-summary GET HTTP 500: "},
      {{{"status", 304}, {"body", ""}}, "net.unspecified", 304, "sync-summary GET HTTP 304: "},
      {{{"status", 404}, {"body", "nope"}}, "net.http_404", 404, "sync-summary GET HTTP 404: nope"},
      {{{"status", 200}, {"body", {{"ranges", {{{"source", "imessage"}}}}}}},
       "net.unspecified",
       std::nullopt,
       ""},
      {{{"action", "malformed"}}, "net.unspecified", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.dump().substr(0, 80));
    service().script("sync-summary", Json::array({c.script}));
    auto r = get_chat_sync_summary(*state, "imessage", "c");
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    if (c.status == 500) {
      EXPECT_EQ(r.error().message(), "sync-summary GET HTTP 500: " + long_body.substr(0, 256));
    }
  }

  // Signed out: no token, nothing sent.
  sign_out();
  service().admin("DELETE", "requests");
  auto out = get_chat_sync_summary(*state, "imessage", "c");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), error::Kind::Auth);
  EXPECT_TRUE(out.error().message().starts_with("ensure_valid_token: "));
  EXPECT_EQ(service().count_requests("sync-summary"), 0u);
}

TEST_F(ChatSummaryTest, ASecond401FailsTheCall) {
  sign_in();
  // 401 twice: the refreshed token is reported, and the call fails as a 401.
  service().script("sync-summary",
                   Json::array({{{"action", "unauthorized"}}, {{"action", "unauthorized"}}}));
  auto twice = get_chat_sync_summary(*state, "imessage", "c");
  ASSERT_FALSE(twice);
  EXPECT_STREQ(twice.error().code(), "net.http_401");
}

}  // namespace
}  // namespace qm::orchestrator
