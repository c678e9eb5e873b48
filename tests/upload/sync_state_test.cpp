#include "upload/sync_state.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_env.h"
#include "upload/fake_tokens.h"
#include "upload/standin.h"
#include "upload/upload_service.h"

namespace qm::upload {
namespace {

using platform::Json;

TEST(SyncStateDecode, AcceptsAndRejectsAnswers) {
  struct Case {
    const char* body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"checkpoints":[],"ranges":[],"other":null})", true},
      {R"({"checkpoints":null})", false},
      {R"({"ranges":null})", false},
      {"", false},
      {"[]", false},
      {R"({"checkpoints":[{"lastId":3}]})", false},
      {R"({"checkpoints":[{"chatId":"c","syncComplete":null}]})", false},
      {R"({"checkpoints":[{"chatId":"c","lastId":null,"syncedThrough":null}]})", true},
      {R"({"checkpoints":[{"chatId":"c","syncedThrough":"2024-03-01T10:00:00"}]})", false},
      {R"({"checkpoints":[{"chatId":"c","lastId":"5"}]})", false},
      {R"({"checkpoints":[{"chatId":"c","chatId":"d"}]})", false},
      {R"({"ranges":[{"chatRef":"c","targetTo":"t"}]})", false},
      {R"({"ranges":[{"chatRef":"c","targetTo":"t","status":"complete"}]})", true},
      {R"({"ranges":[{"chatRef":"c","targetTo":null,"status":"complete"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_sync_state_text(c.body).has_value(), c.ok) << c.body;
}

TEST(SyncStateDecode, FieldsAndExtrasSurvive) {
  auto s = decode_sync_state_text(
      R"({"checkpoints":[{"chatId":"c1"},{"chatId":"c2","lastId":9,"syncedThrough":"2024-03-01T10:00:00+01:00","syncComplete":true,"x":1}],
          "ranges":[{"chatRef":"c1","targetTo":"2024-02-01","status":"in_progress","messageCount":4}],
          "note":"hi"})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->checkpoints.size(), 2u);
  EXPECT_FALSE(s->checkpoints[0].last_id.has_value());
  EXPECT_FALSE(s->checkpoints[0].synced_through.has_value());
  EXPECT_FALSE(s->checkpoints[0].sync_complete);
  EXPECT_EQ(*s->checkpoints[1].last_id, 9);
  EXPECT_EQ(platform::format_rfc3339_utc(*s->checkpoints[1].synced_through),
            "2024-03-01T09:00:00Z");
  EXPECT_TRUE(s->checkpoints[1].sync_complete);
  EXPECT_EQ(s->checkpoints[1].extra.dump(), R"({"x":1})");
  EXPECT_EQ(s->extra.dump(), R"({"note":"hi"})");
  // Written back: every named key, absent ones as null, then the unknown ones.
  EXPECT_EQ(
      s->ranges[0].to_json().dump(),
      R"({"chatRef":"c1","targetFrom":null,"targetTo":"2024-02-01","coveredFrom":null,"coveredThrough":null,)"
      R"("firstMsgId":null,"lastMsgId":null,"status":"in_progress","messageCount":4})");
  EXPECT_EQ(
      debug_string(s->checkpoints[1]),
      R"(IMessageSyncStateCheckpoint { chat_id: "c2", last_id: Some(9), synced_through: Some(2024-03-01T09:00:00Z), sync_complete: true, extra: {"x":1} })");
}

TEST(SyncStateRange, QueryPairs) {
  ImSyncRange only_to{"2024-05-01", std::nullopt, false};
  EXPECT_EQ(only_to.query_pairs(),
            (std::vector<std::pair<std::string, std::string>>{{"target_to", "2024-05-01"}}));
  ImSyncRange full{"2024-05-01", "2024-01-01", true};
  EXPECT_EQ(
      full.query_pairs(),
      (std::vector<std::pair<std::string, std::string>>{
          {"target_from", "2024-01-01"}, {"target_to", "2024-05-01"}, {"range_complete", "true"}}));
  EXPECT_EQ(form_urlencode(full.query_pairs()),
            "target_from=2024-01-01&target_to=2024-05-01&range_complete=true");
  EXPECT_EQ(form_urlencode({{"target_to", "2024-05-01T00:00:00+02:00 x"}}),
            "target_to=2024-05-01T00%3A00%3A00%2B02%3A00+x");
}

platform::LocalTime naive(const char* s) {
  return *platform::parse_naive_datetime(s);
}
std::int64_t apple(const char* utc) {
  return platform::utc_to_apple_seconds(*platform::parse_rfc3339(utc));
}

TEST(SyncStateCursor, ResolveAcrossZonesAndDaylightSaving) {
  struct Case {
    const char* name;
    const char* zone;
    const char* cursor;
    std::vector<const char*> known_utc;  // local messages of chat "c"
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"UTC: unchanged",
       "UTC",
       "2024-06-01T10:00:00",
       {"2024-06-01T10:00:00Z"},
       "2024-06-01T10:00:00"},
      {"+2h, nothing known: earlier",
       "Africa/Johannesburg",
       "2024-06-01T10:00:00",
       {},
       "2024-06-01T08:00:00"},
      {"+2h, later matches",
       "Africa/Johannesburg",
       "2024-06-01T10:00:00",
       {"2024-06-01T10:00:00Z"},
       "2024-06-01T10:00:00"},
      {"+2h, both match: earlier",
       "Africa/Johannesburg",
       "2024-06-01T10:00:00",
       {"2024-06-01T10:00:00Z", "2024-06-01T08:00:00Z"},
       "2024-06-01T08:00:00"},
      {"+2h, only earlier matches",
       "Africa/Johannesburg",
       "2024-06-01T10:00:00",
       {"2024-06-01T08:00:00Z"},
       "2024-06-01T08:00:00"},
      {"-5h: alt is later; matches",
       "America/Bogota",
       "2024-06-01T10:00:00",
       {"2024-06-01T15:00:00Z"},
       "2024-06-01T15:00:00"},
      {"-5h: alt is later; no match",
       "America/Bogota",
       "2024-06-01T10:00:00",
       {"2024-06-01T12:00:00Z"},
       "2024-06-01T10:00:00"},
      // New York, 2024-11-03 01:30 happens twice; the later (EST, -5h) reading is used.
      {"repeated hour takes the later instant",
       "America/New_York",
       "2024-11-03T01:30:00",
       {"2024-11-03T06:30:00Z"},
       "2024-11-03T06:30:00"},
      {"repeated hour: earlier occurrence is not used",
       "America/New_York",
       "2024-11-03T01:30:00",
       {"2024-11-03T05:30:00Z"},
       "2024-11-03T01:30:00"},
      // New York, 2024-03-10 02:30 does not exist: only the UTC reading is left.
      {"skipped hour",
       "America/New_York",
       "2024-03-10T02:30:00",
       {"2024-03-10T07:30:00Z"},
       "2024-03-10T02:30:00"},
      {"other chat's message does not count",
       "Africa/Johannesburg",
       "2024-06-01T10:00:00",
       {},
       "2024-06-01T08:00:00"},
      // London in summer (+1) and winter (0).
      {"London summer",
       "Europe/London",
       "2024-07-01T12:00:00",
       {"2024-07-01T12:00:00Z"},
       "2024-07-01T12:00:00"},
      {"London winter", "Europe/London", "2024-01-01T12:00:00", {}, "2024-01-01T12:00:00"},
  };
  for (const auto& c : cases) {
    auto zone = platform::find_time_zone(c.zone);
    ASSERT_TRUE(zone.has_value()) << c.zone;
    KnownMessages known;
    for (auto* k : c.known_utc) known.insert({"c", apple(k)});
    known.insert({"other", apple("2024-06-01T10:00:00Z")});
    EXPECT_EQ(
        platform::format_naive_datetime(resolve_server_cursor(naive(c.cursor), known, "c", *zone)),
        c.expected)
        << c.name;
  }
  // Sub-second cursors compare by whole seconds.
  auto jnb = *platform::find_time_zone("Africa/Johannesburg");
  KnownMessages known{{"c", apple("2024-06-01T10:00:00Z")}};
  EXPECT_EQ(platform::format_naive_datetime(
                resolve_server_cursor(naive("2024-06-01T10:00:00.750"), known, "c", jnb),
                platform::FractionDigits::Milli),
            "2024-06-01T10:00:00.750");
  // The process-zone overload reads TZ.
  test::ScopedTz tz("Africa/Johannesburg");
  EXPECT_EQ(
      platform::format_naive_datetime(resolve_server_cursor(naive("2024-06-01T10:00:00"), {}, "c")),
      "2024-06-01T08:00:00");
}

// --- Against the stand-in -----------------------------------------------------------

struct Client {
  test::Standin s;
  std::string uid = s.seed_user();
  std::shared_ptr<test::StandinTokens> tokens = std::make_shared<test::StandinTokens>(s);
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  UploadService svc{s.http(), s.base() + "//", tokens, clock,
                    std::make_shared<platform::FixedJitter>(0)};
};

TEST(SyncStateService, ReadsAndRetriesPerPolicy) {
  Client c;
  EXPECT_NE(c.svc.base_url().back(), '/');
  // Fresh user: empty state.
  auto st = c.svc.get_sync_state();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(st->checkpoints.empty());
  EXPECT_EQ(c.s.requests("imessages/sync-state")[0]["path"], "/imessages/sync-state");

  struct Case {
    const char* name;
    Json script;
    bool ok;
    int attempts;
    int refreshes;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"404 ends at once", Json::array({{{"status", 404}, {"body", {{"detail", "Not Found"}}}}}),
       false, 1, 0, "net.http_404"},
      {"500 four times", Json::array({{{"status", 500}, {"body", "boom"}, {"times", 4}}}), false, 4,
       0, "net.http_5xx"},
      {"5xx then success", Json::array({{{"status", 502}, {"body", "x"}}}), true, 2, 0, ""},
      {"401 then success", Json::array({{{"action", "unauthorized"}}}), true, 2, 1, ""},
      {"401 twice", Json::array({{{"action", "unauthorized"}, {"times", 2}}}), false, 2, 2,
       "net.http_401"},
      {"malformed, retried then decode error",
       Json::array({{{"action", "malformed"}, {"times", 4}}}), false, 4, 0, "net.unspecified"},
      {"dropped connection then success", Json::array({{{"action", "drop"}}}), true, 2, 0, ""},
      // libcurl itself resends once when a reused connection turns out dead, so a
      // dropped connection costs at least one request per attempt.
      {"dropped every time", Json::array({{{"action", "drop"}, {"times", -1}}}), false, 4, 0,
       "net.connection_dropped"},
  };
  for (const auto& k : cases) {
    c.s.admin("DELETE", "__admin/requests");
    c.s.admin("DELETE", "__admin/script");
    const int before = c.tokens->refreshes;
    c.s.script("imessages/sync-state", k.script);
    auto r = c.svc.get_sync_state();
    EXPECT_EQ(r.has_value(), k.ok) << k.name;
    const auto n = c.s.requests("imessages/sync-state").size();
    if (k.script[0].value("action", "") == "drop") {
      EXPECT_GE(n, static_cast<std::size_t>(k.attempts)) << k.name;
      EXPECT_LE(n, static_cast<std::size_t>(2 * k.attempts)) << k.name;
    } else {
      EXPECT_EQ(n, static_cast<std::size_t>(k.attempts)) << k.name;
    }
    EXPECT_EQ(c.tokens->refreshes - before, k.refreshes) << k.name;
    if (!k.ok && !r.has_value()) {
      EXPECT_EQ(r.error().code(), k.code) << k.name << ": " << r.error().message();
    }
  }
}

TEST(SyncStateService, ErrorTextsAndDecodeFailures) {
  Client c;
  c.s.script("imessages/sync-state",
             Json::array({{{"status", 409}, {"body", std::string(300, 'z')}}}));
  auto r = c.svc.get_sync_state();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "iMsg sync-state HTTP 409: " + std::string(256, 'z'));
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_STREQ(r.error().endpoint(), "imessages/sync-state");

  c.s.script("imessages/sync-state",
             Json::array({{{"status", 200}, {"body", {{"checkpoints", nullptr}}}, {"times", 4}}}));
  r = c.svc.get_sync_state();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().endpoint(), nullptr);
  EXPECT_FALSE(r.error().status().has_value());

  auto tokens = std::make_shared<test::FakeTokens>();
  tokens->fail_current = true;
  UploadService no_session(c.s.http(), c.s.base(), tokens, c.clock,
                           std::make_shared<platform::FixedJitter>(0));
  r = no_session.get_sync_state();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tokens->token_calls, 4);
  EXPECT_EQ(r.error().code(), std::string("auth.unspecified"));
  EXPECT_EQ(r.error().message().rfind("ensure_valid_token: ", 0), 0u);
}

// Every chat is asked once, in the list's order, and the failures come back in that
// order with their chat ids.
TEST(ChatCompletion, ManyChatsAreAllMarkedAndFailuresKeepTheListOrder) {
  Client c;
  EXPECT_TRUE(c.svc.mark_chats_sync_complete({}).empty());
  EXPECT_TRUE(c.s.requests("imessages/chats/sync-complete").empty());
  std::vector<std::string> chats;
  for (std::size_t i = 0; i < 25; ++i) chats.push_back("never-stored-" + std::to_string(i));
  const auto failed = c.svc.mark_chats_sync_complete(chats);
  ASSERT_EQ(failed.size(), chats.size());
  for (std::size_t i = 0; i < chats.size(); ++i) {
    EXPECT_EQ(failed[i].first, chats[i]);
    EXPECT_EQ(failed[i].second.code(), std::string("net.http_404"));
  }
  std::vector<std::string> asked;
  for (const auto& r : c.s.requests("imessages/chats/sync-complete"))
    asked.push_back(r["path"].get<std::string>());
  std::vector<std::string> expected;
  for (const auto& chat : chats) expected.push_back("/imessages/chats/" + chat + "/sync-complete");
  EXPECT_EQ(asked, expected);
}

TEST(ChatCompletion, MarksChatsAndMapsFailures) {
  Client c;
  // A chat never stored answers 404 and is not retried.
  auto r = c.svc.mark_chat_sync_complete("a/b ?#%");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("net.http_404"));
  auto reqs = c.s.requests("imessages/chats/sync-complete");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/imessages/chats/a%2Fb%20%3F%23%25/sync-complete");

  c.s.admin("DELETE", "__admin/requests");
  c.s.script("imessages/chats/sync-complete",
             Json::array({{{"status", 503}, {"body", "x"}, {"times", 3}},
                          {{"status", 204}, {"body", ""}}}));
  logging::Capture cap;
  EXPECT_TRUE(c.svc.mark_chat_sync_complete("+15551234;chat@x.y-_").has_value());
  reqs = c.s.requests("imessages/chats/sync-complete");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3]["path"], "/imessages/chats/+15551234;chat@x.y-_/sync-complete");
  auto ok = cap.find("per-chat sync-complete ok — imessage chat marked complete");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(ok[0], "status")), "204");

  c.s.script("imessages/chats/sync-complete",
             Json::array({{{"status", 409}, {"body", std::string(300, 'q')}}}));
  r = c.svc.mark_chat_sync_complete("c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("net.http_4xx"));
  EXPECT_EQ(r.error().message(), "iMsg chat sync-complete HTTP 409: " + std::string(256, 'q'));
  EXPECT_STREQ(r.error().endpoint(), "imessages/chats/sync-complete");

  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("a.b"), "a.b");
  EXPECT_EQ(encode_path_segment("é"), "%C3%A9");
}

}  // namespace
}  // namespace qm::upload
