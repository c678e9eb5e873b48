#include "orchestrator/coverage.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace qm::orchestrator {
namespace {

using upload::IMessageSyncRangeEntry;
using upload::IMessageSyncStateCheckpoint;

platform::UtcTime at(const char* text) {
  return platform::parse_rfc3339(text).value();
}

IMessageSyncRangeEntry range(const char* chat, const char* status, std::optional<std::string> from,
                             std::string to, std::optional<std::string> cfrom = std::nullopt,
                             std::optional<std::string> cthrough = std::nullopt) {
  IMessageSyncRangeEntry r;
  r.chat_ref = chat;
  r.status = status;
  r.target_from = std::move(from);
  r.target_to = std::move(to);
  r.covered_from = std::move(cfrom);
  r.covered_through = std::move(cthrough);
  return r;
}

platform::TimeZone zone(const char* name) {
  return platform::find_time_zone(name).value();
}

TEST(MacCoveredWindows, ReadingsUnderSeveralZones) {
  struct Case {
    const char* name;
    const char* tz;
    IMessageSyncRangeEntry r;
    std::optional<Window> want;  // none: no window added
  };
  const std::vector<Case> cases = {
      {"complete without start covers all before its end", "UTC",
       range("c", "complete", std::nullopt, "2024-03-01T00:00:00Z"),
       Window{kEarliestInstant, at("2024-03-01T00:00:00Z")}},
      {"complete with offsets", "UTC",
       range("c", "complete", "2024-01-01T01:00:00+01:00", "2024-02-01T00:00:00Z"),
       Window{at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")}},
      {"complete, bad end", "UTC", range("c", "complete", std::nullopt, "yesterday"), std::nullopt},
      {"complete, bad start", "UTC", range("c", "complete", "soon", "2024-02-01T00:00:00Z"),
       std::nullopt},
      {"in progress, one second in UTC", "UTC",
       range("c", "in_progress", std::nullopt, "x", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"),
       Window{at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:01Z")}},
      {"in progress ahead of UTC: empty", "Europe/Helsinki",
       range("c", "in_progress", std::nullopt, "x", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"),
       std::nullopt},
      {"in progress behind UTC: the later start, the earlier end", "America/New_York",
       range("c", "in_progress", std::nullopt, "x", "2024-05-01T08:00:00Z", "2024-05-01T20:00:00Z"),
       Window{at("2024-05-01T12:00:00Z"), at("2024-05-01T20:00:01Z")}},
      // 01:30 happens twice in New York on 2024-11-03: the first is 05:30Z.
      {"repeated hour takes the first reading", "America/New_York",
       range("c", "in_progress", std::nullopt, "x", "2024-11-03T01:30:00Z", "2024-11-03T12:00:00Z"),
       Window{at("2024-11-03T05:30:00Z"), at("2024-11-03T12:00:01Z")}},
      // 02:30 never happens in New York on 2024-03-10: only the plain reading counts.
      {"skipped hour keeps the plain reading", "America/New_York",
       range("c", "in_progress", std::nullopt, "x", "2024-03-10T02:30:00Z", "2024-03-10T12:00:00Z"),
       Window{at("2024-03-10T02:30:00Z"), at("2024-03-10T12:00:01Z")}},
      {"in progress without coveredThrough", "UTC",
       range("c", "in_progress", std::nullopt, "x", "2024-05-01T10:00:00Z"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = mac_covered_windows({c.r}, zone(c.tz));
    if (!c.want) {
      EXPECT_TRUE(w.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(w.size(), 1u) << c.name;
    ASSERT_EQ(w["c"].size(), 1u) << c.name;
    EXPECT_EQ(w["c"][0], *c.want) << c.name;
  }
}

TEST(MacCheckpointBounds, EarlierReadingAndLastOneWins) {
  IMessageSyncStateCheckpoint a{"c", std::nullopt, at("2024-05-01T10:00:00Z"), false, {}};
  IMessageSyncStateCheckpoint b{"c", std::nullopt, at("2024-06-01T10:00:00Z"), false, {}};
  IMessageSyncStateCheckpoint none{"d", std::nullopt, std::nullopt, false, {}};
  auto utc = mac_checkpoint_bounds({a, b, none}, zone("UTC"));
  EXPECT_EQ(utc.size(), 1u);
  EXPECT_EQ(utc["c"], at("2024-06-01T10:00:00Z"));
  EXPECT_EQ(mac_checkpoint_bounds({a}, zone("Asia/Tokyo"))["c"], at("2024-05-01T01:00:00Z"));
  EXPECT_EQ(mac_checkpoint_bounds({a}, zone("America/New_York"))["c"], at("2024-05-01T10:00:00Z"));
}

TEST(MacShouldUpload, WindowsFirstThenCutoffThenUnknown) {
  CoverageWindows w = {{"win", {{at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")}}},
                       {"empty", {}}};
  CutoffMap cut = {{"win", at("2024-12-01T00:00:00Z")},
                   {"cut", at("2024-03-01T00:00:00Z")},
                   {"empty", at("2024-03-01T00:00:00Z")}};
  struct Case {
    const char* chat;
    const char* t;
    bool up;
  };
  const std::vector<Case> cases = {
      {"win", "2024-01-15T00:00:00Z", false},
      {"win", "2024-02-01T00:00:00Z", true},  // the end is outside
      {"win", "2024-06-01T00:00:00Z", true},  // windows decide; the later cut-off is not read
      {"cut", "2024-03-01T00:00:00Z", false},
      {"cut", "2024-03-01T00:00:00.000000001Z", true},
      {"empty", "2024-02-01T00:00:00Z", false},  // no window in the list: the cut-off decides
      {"unknown", "2000-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mac_should_upload(w, cut, c.chat, at(c.t)), c.up) << c.chat << " " << c.t;
}

TEST(MacKeepMessage, RefillCursorThenTheConversationsCoverage) {
  const std::set<std::int64_t> refills = {1'000'000'003};
  const CoverageWindows w = {{"known", {{kEarliestInstant, at("2030-01-01T00:00:00Z")}}}};
  const CutoffMap cut = {{"+15550001", at("2020-01-01T00:00:00Z")}};
  auto m = [](std::int64_t id) {
    parse::MessageDto d;
    d.rowid = id;
    d.date = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
    return d;
  };
  struct Case {
    const char* name;
    parse::MessageDto msg;
    const char* key;
    std::int64_t cursor;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"refill", m(1'000'000'003), "known", 0, true},
      {"above the cursor", m(1'000'000'007), "known", 1'000'000'005, true},
      {"at the cursor: coverage decides", m(1'000'000'005), "known", 1'000'000'005, false},
      {"no cursor: coverage decides", m(1'000'000'007), "known", 0, false},
      // A message no chat names goes up in its handle's conversation, whose own
      // coverage decides, on every run alike.
      {"no chat, nothing known of its handle", m(1'000'000'004), "handle_1", 0, true},
      {"no chat, its handle's cut-off is older", m(1'000'000'004), "+15550001", 0, true},
  };
  for (const auto& c : cases) {
    MacFilterContext ctx{&refills, c.cursor, &w, &cut};
    EXPECT_EQ(mac_keep_message(c.msg, c.key, ctx), c.keep) << c.name;
  }
}

TEST(MacHistoryFloor, StrictlyMoreThanADayOnBothSides) {
  parse::ParseResult r;
  r.chats = {
      {1, "a", std::nullopt, 0, {}}, {2, "b", std::nullopt, 0, {}}, {3, "c", std::nullopt, 0, {}}};
  auto msg = [](std::int64_t chat, const char* t) {
    parse::MessageDto m;
    m.chat_id = chat;
    m.date = std::chrono::floor<std::chrono::seconds>(at(t));
    return m;
  };
  r.messages = {msg(1, "2020-01-10T00:00:00Z"), msg(1, "2020-01-05T00:00:00Z"),
                msg(2, "2020-01-02T00:00:00Z"), msg(3, "2020-03-01T00:00:00Z")};
  const std::vector<IMessageSyncRangeEntry> ranges = {
      range("a", "complete", std::nullopt, "x", "2019-01-01T00:00:00Z"),
      range("b", "complete", std::nullopt, "x", "2019-01-01T00:00:00Z"),
      range("c", "in_progress", std::nullopt, "x", "2020-02-28T00:00:00Z"),
  };
  // a: local from 01-05, server from 2019: floor. b: local starts exactly one day after
  // the window start: no floor. c: the service starts two days earlier: floor.
  auto floors = mac_history_floor(at("2020-01-01T00:00:00Z"), ranges, r);
  std::sort(floors.begin(), floors.end());
  EXPECT_EQ(floors, (std::vector<platform::UtcTime>{at("2020-01-05T00:00:00Z"),
                                                    at("2020-03-01T00:00:00Z")}));
}

TEST(ForwardCursorKeep, RefillThenCursorKindThenWindows) {
  const std::set<std::int64_t> refills = {5};
  const std::set<std::int64_t> mac_chats = {7};
  const std::map<std::string, std::int64_t> cursors = {
      {"phone", 10}, {"phone-w", 10}, {"mac", 1'000'000'500}, {"mac-w", 1'000'000'500}};
  const Window january = {at("2024-01-01T00:00:00Z"), at("2024-02-01T00:00:00Z")};
  const CoverageWindows w = {{"phone-w", {january}}, {"mac-w", {january}}};
  const CursorFilterContext ctx{&refills, &mac_chats, &cursors, &w};
  CursorFilterContext blind = ctx;
  blind.ledger_blind = true;
  auto m = [](std::int64_t id, std::optional<std::int64_t> chat, const char* date) {
    parse::MessageDto d;
    d.rowid = id;
    d.chat_id = chat;
    d.date = std::chrono::time_point_cast<std::chrono::seconds>(at(date));
    return d;
  };
  struct Case {
    const char* name;
    const char* key;
    parse::MessageDto msg;
    bool keep;
    bool keep_blind;  // with a ledger that knows nothing of the account
  };
  const std::vector<Case> cases = {
      {"refill at or below the cursor", "phone", m(5, 1, "2024-01-15T00:00:00Z"), true, true},
      {"chat without cursor", "fresh", m(3, 1, "2024-01-15T00:00:00Z"), true, true},
      {"phone cursor: newer row", "phone", m(11, 1, "2024-01-15T00:00:00Z"), true, true},
      // A cursor shows its own message held, not the older ones a windowed run skipped.
      {"phone cursor: at the cursor, no windows", "phone", m(10, 1, "2024-01-15T00:00:00Z"), true,
       true},
      {"phone cursor: below, no windows", "phone", m(2, 1, "2020-01-15T00:00:00Z"), true, true},
      {"phone cursor: below, outside the window", "phone-w", m(4, 1, "2023-06-01T00:00:00Z"), true,
       true},
      {"phone cursor: below, inside the window", "phone-w", m(4, 1, "2024-01-15T00:00:00Z"), false,
       false},
      {"phone cursor: window end is open", "phone-w", m(4, 1, "2024-02-01T00:00:00Z"), true, true},
      {"Mac cursor: chat the Mac holds", "mac-w", m(3, 7, "2024-01-15T00:00:00Z"), true, true},
      {"Mac cursor: no window keeps all", "mac", m(3, 8, "2024-01-15T00:00:00Z"), true, true},
      // The Mac's ids and the windows it may have closed say nothing of the phone's
      // messages; only a blind ledger falls back on the windows.
      {"Mac cursor: inside the window", "mac-w", m(3, 8, "2024-01-15T00:00:00Z"), true, false},
      {"Mac cursor: outside the window", "mac-w", m(3, std::nullopt, "2023-06-01T00:00:00Z"), true,
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forward_cursor_keep(c.msg, c.key, ctx), c.keep) << c.name;
    EXPECT_EQ(forward_cursor_keep(c.msg, c.key, blind), c.keep_blind) << c.name << " (blind)";
  }
}

TEST(Windows, OutsideSyncedWindowsAndCompleteWindows) {
  const auto w = complete_windows_by_chat(
      {range("a", "complete", std::nullopt, "2024-02-01T00:00:00Z"),
       range("a", "in_progress", std::nullopt, "2025-01-01T00:00:00Z"),
       range("b", "complete", "2024-01-01T00:00:00Z", "not a time"),
       range("c", "complete", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z")});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w.at("a").size(), 1u);
  EXPECT_FALSE(outside_synced_windows(w, "a", at("2020-01-01T00:00:00Z")));
  EXPECT_TRUE(outside_synced_windows(w, "a", at("2024-02-01T00:00:00Z")));
  EXPECT_FALSE(outside_synced_windows(w, "b", at("2030-01-01T00:00:00Z")));  // no entry: false
  EXPECT_TRUE(outside_synced_windows(w, "c", at("2024-01-03T00:00:00Z")));
  EXPECT_FALSE(outside_synced_windows({}, "c", at("2024-01-03T00:00:00Z")));
}

}  // namespace
}  // namespace qm::orchestrator
