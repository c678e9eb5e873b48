#include "orchestrator/views.h"

#include <gtest/gtest.h>

#include "logging/log.h"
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

// The service's answers as they come over the wire.
upload::IMessageSyncState imessage_state(std::string_view text) {
  auto s = upload::decode_sync_state_text(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : upload::IMessageSyncState{};
}
whatsapp::WaSyncState whatsapp_state(std::string_view text) {
  auto s = whatsapp::decode_wa_sync_state_text(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : whatsapp::WaSyncState{};
}

constexpr const char* kImessageWire = R"({"checkpoints":[
  {"chatId":"chat;-;+15550001","lastId":42,"syncedThrough":"2024-05-01T14:00:00+02:00",
   "syncComplete":true,"note":"dropped"},
  {"chatId":"chat2","syncedThrough":"2024-05-01T12:00:00.25Z"},
  {"chatId":"chat3","lastId":-7,"syncedThrough":"2024-05-01T12:00:00.000001-00:30"},
  {"chatId":"chat4","syncedThrough":"2024-05-01T12:00:00.000000001+00:00","syncComplete":false}],
 "ranges":[{"chatRef":"chat2","targetTo":"2024-06-01T00:00:00+02:00","status":"in_progress",
            "messageCount":3,"later":{"x":[1]}}]})";
constexpr const char* kWhatsappWire = R"({"checkpoints":[
  {"chatJid":"4915550001@s.whatsapp.net","syncedThrough":"2023-12-31T23:59:59-05:00","lastId":9,
   "syncComplete":true},
  {"chatJid":"120363@g.us"}],
 "ranges":[{"chatRef":"120363@g.us","targetFrom":"2023-01-01T00:00:00Z","targetTo":"2024-01-01T00:00:00Z",
            "coveredFrom":"2023-02-01T10:00:00Z","coveredThrough":"2023-03-01T10:00:00+00:00",
            "firstMsgId":1,"lastMsgId":9007199254740993,"status":"complete"}]})";

TEST(ServerChatSyncState, ReshapesBothSourcesInTheServicesOrder) {
  logging::Capture cap;
  const auto im = imessage_state(kImessageWire);
  const auto wa = whatsapp_state(kWhatsappWire);
  std::vector<std::string> calls;
  const ServerChatSyncState s = server_chat_sync_state({[&]() -> Result<upload::IMessageSyncState> {
                                                          calls.push_back("imessage");
                                                          return im;
                                                        },
                                                        [&]() -> Result<whatsapp::WaSyncState> {
                                                          calls.push_back("whatsapp");
                                                          return wa;
                                                        }});
  EXPECT_EQ(calls, (std::vector<std::string>{"imessage", "whatsapp"}));
  // Entries leave absent values out, times are UTC written "+00:00" with the fewest
  // fraction digits that hold them, WhatsApp entries never carry "lastId"; ranges keep
  // every key (absent ones null) and then the service's further keys unchanged.
  EXPECT_EQ(
      to_json(s).dump(),
      R"({"imessage":[)"
      R"({"chatId":"chat;-;+15550001","syncComplete":true,"syncedThrough":"2024-05-01T12:00:00+00:00","lastId":42},)"
      R"({"chatId":"chat2","syncComplete":false,"syncedThrough":"2024-05-01T12:00:00.250+00:00"},)"
      R"({"chatId":"chat3","syncComplete":false,"syncedThrough":"2024-05-01T12:30:00.000001+00:00","lastId":-7},)"
      R"({"chatId":"chat4","syncComplete":false,"syncedThrough":"2024-05-01T12:00:00.000000001+00:00"}],)"
      R"("whatsapp":[)"
      R"({"chatId":"4915550001@s.whatsapp.net","syncComplete":true,"syncedThrough":"2024-01-01T04:59:59+00:00"},)"
      R"({"chatId":"120363@g.us","syncComplete":false}],)"
      R"("imessageRanges":[{"chatRef":"chat2","targetFrom":null,"targetTo":"2024-06-01T00:00:00+02:00",)"
      R"("coveredFrom":null,"coveredThrough":null,"firstMsgId":null,"lastMsgId":null,"status":"in_progress",)"
      R"("messageCount":3,"later":{"x":[1]}}],)"
      R"("whatsappRanges":[{"chatRef":"120363@g.us","targetFrom":"2023-01-01T00:00:00Z","targetTo":"2024-01-01T00:00:00Z",)"
      R"("coveredFrom":"2023-02-01T10:00:00Z","coveredThrough":"2023-03-01T10:00:00+00:00","firstMsgId":1,)"
      R"("lastMsgId":9007199254740993,"status":"complete"}],)"
      R"("fetchFailed":false})");

  const auto lines = cap.find("server chat sync state");
  ASSERT_EQ(lines.size(), 2u);
  const auto text = [](const logging::Record& r, const char* name) {
    const logging::Value* v = logging::field(r, name);
    return v ? logging::value_text(*v) : std::string("(absent)");
  };
  EXPECT_EQ(lines[0].target, "sync_state");
  EXPECT_EQ(text(lines[0], "source"), "imessage");
  EXPECT_EQ(text(lines[0], "checkpoints"), "4");
  EXPECT_EQ(text(lines[0], "with_synced_through"), "4");
  EXPECT_EQ(text(lines[0], "ranges"), "1");
  // The diagnostic rendering keeps what the view drops.
  EXPECT_NE(text(lines[0], "raw_checkpoints").find("\"note\":\"dropped\""), std::string::npos);
  EXPECT_EQ(text(lines[1], "source"), "whatsapp");
  EXPECT_EQ(text(lines[1], "with_synced_through"), "1");
  EXPECT_EQ(text(lines[1], "raw_ranges"), to_json(s)["whatsappRanges"].dump());
  EXPECT_TRUE(
      cap.find("get_server_chat_sync_state: imessage fetch failed \u2014 returning empty").empty());
}

TEST(ServerChatSyncState, AFailedSourceIsEmptyAndFlaggedAndTheOtherIsStillAsked) {
  const auto im = imessage_state(kImessageWire);
  const auto wa = whatsapp_state(kWhatsappWire);
  struct Case {
    bool imessage_fails;
    bool whatsapp_fails;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.imessage_fails) + std::to_string(c.whatsapp_fails));
    logging::Capture cap;
    int whatsapp_calls = 0;
    const ServerChatSyncState s = server_chat_sync_state(
        {[&]() -> Result<upload::IMessageSyncState> {
           if (c.imessage_fails)
             return AppError::network(error::code::kNetHttp5xx, "HTTP 503: busy");
           return im;
         },
         [&]() -> Result<whatsapp::WaSyncState> {
           ++whatsapp_calls;
           if (c.whatsapp_fails)
             return AppError::auth(error::code::kAuthUnspecified, "ensure_valid_token: no session");
           return wa;
         }});
    EXPECT_EQ(whatsapp_calls, 1);
    EXPECT_TRUE(s.fetch_failed);
    EXPECT_EQ(s.imessage.size(), c.imessage_fails ? 0u : 4u);
    EXPECT_EQ(s.imessage_ranges.size(), c.imessage_fails ? 0u : 1u);
    EXPECT_EQ(s.whatsapp.size(), c.whatsapp_fails ? 0u : 2u);
    EXPECT_EQ(s.whatsapp_ranges.size(), c.whatsapp_fails ? 0u : 1u);
    const auto im_warn =
        cap.find("get_server_chat_sync_state: imessage fetch failed \u2014 returning empty");
    const auto wa_warn =
        cap.find("get_server_chat_sync_state: whatsapp fetch failed \u2014 returning empty");
    ASSERT_EQ(im_warn.size(), c.imessage_fails ? 1u : 0u);
    ASSERT_EQ(wa_warn.size(), c.whatsapp_fails ? 1u : 0u);
    if (c.imessage_fails) {
      EXPECT_EQ(im_warn[0].level, logging::Level::Warn);
      const logging::Value* e = logging::field(im_warn[0], "error");
      ASSERT_NE(e, nullptr);
      EXPECT_NE(logging::value_text(*e).find("HTTP 503: busy"), std::string::npos);
    }
  }
  const ServerChatSyncState none = server_chat_sync_state(
      {[]() -> Result<upload::IMessageSyncState> { return AppError::internal("x"); },
       []() -> Result<whatsapp::WaSyncState> { return AppError::internal("y"); }});
  EXPECT_EQ(
      to_json(none).dump(),
      R"({"imessage":[],"whatsapp":[],"imessageRanges":[],"whatsappRanges":[],"fetchFailed":true})");
}

class SyncStateServiceTest : public test::DriverFixture {};

TEST_F(SyncStateServiceTest, RetriesASourceAndReadsAnUndecodableAnswerAsAFailedFetch) {
  sign_in();
  // WhatsApp: a checkpoint without its chat on every attempt; iMessage: 401, a refresh,
  // then the stand-in's own (empty) state.
  service().script(
      "whatsapp/sync-state",
      Json::array(
          {{{"status", 200},
            {"body",
             {{"checkpoints", Json::array({{{"syncComplete", true}}})}, {"ranges", Json::array()}}},
            {"times", 4}}}));
  service().script("imessages/sync-state", Json::array({{{"action", "unauthorized"}}}));
  const Json got = get_server_chat_sync_state(*state);
  EXPECT_EQ(
      got.dump(),
      R"({"imessage":[],"whatsapp":[],"imessageRanges":[],"whatsappRanges":[],"fetchFailed":true})");
  EXPECT_EQ(service().count_requests("imessages/sync-state"), 2u);  // the 401 and its retry
  EXPECT_EQ(service().count_requests("whatsapp/sync-state"), 4u);   // every attempt
  // The answer that decodes is read: both sources answering clears the flag.
  EXPECT_EQ(get_server_chat_sync_state(*state)["fetchFailed"], false);
}

}  // namespace
}  // namespace qm::orchestrator
