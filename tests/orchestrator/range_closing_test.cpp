#include "orchestrator/range_closing.h"

#include <gtest/gtest.h>

#include <functional>

#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/run_support.h"
#include "support/test_env.h"

namespace qm::orchestrator {
namespace {

parse::ConversationUpload closing(const std::string& chat) {
  parse::ConversationUpload c;
  c.chat_id = chat;
  c.name = chat;
  return c;
}

std::vector<std::string> chats_of(const ClosingGroup& g) {
  std::vector<std::string> out;
  for (const auto& c : g.conversations) out.push_back(c.chat_id);
  return out;
}

TEST(GroupClosing, OtherOpenWindowsInsideTheRunsWindow) {
  const std::optional<std::string> from = "2020-01-01T00:00:00+00:00";
  const std::string to = "2024-06-01T00:00:00+00:00";
  const std::vector<parse::ConversationUpload> conv = {closing("a"), closing("b")};
  struct Case {
    const char* name;
    std::vector<InProgressRange> ranges;
    std::optional<std::string> run_from;
    // groups after the run's own: (target_from, target_to, chats)
    std::vector<std::tuple<std::optional<std::string>, std::string, std::vector<std::string>>>
        extra;
  };
  const std::vector<Case> cases = {
      {"same window as the run: not sent twice", {{"a", from, to}}, from, {}},
      {"chat not closing: ignored",
       {{"z", "2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z"}},
       from,
       {}},
      {"two chats, one other window: one request",
       {{"a", "2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z"},
        {"b", "2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z"}},
       from,
       {{"2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z", {"a", "b"}}}},
      {"windows in order of first appearance",
       {{"b", "2023-01-01T00:00:00Z", "2023-02-01T00:00:00Z"},
        {"a", "2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z"},
        {"a", "2023-01-01T00:00:00Z", "2023-02-01T00:00:00Z"}},
       from,
       {{"2023-01-01T00:00:00Z", "2023-02-01T00:00:00Z", {"b", "a"}},
        {"2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z", {"a"}}}},
      // Closing marks a window's messages as held: never one the run did not cover.
      {"window reaching past the run: left open",
       {{"a", "2023-01-01T00:00:00Z", "2025-01-01T00:00:00Z"}},
       from,
       {}},
      {"window starting before the run: left open",
       {{"a", "2019-01-01T00:00:00Z", "2021-01-01T00:00:00Z"}},
       from,
       {}},
      {"open start inside a run from 1980",
       {{"a", std::nullopt, "2021-01-01T00:00:00Z"}},
       "1980-01-01T00:00:00+00:00",
       {}},
      {"open start inside a run without start",
       {{"a", std::nullopt, "2021-01-01T00:00:00Z"}},
       std::nullopt,
       {{std::nullopt, "2021-01-01T00:00:00Z", {"a"}}}},
      {"unparseable window: left open", {{"a", "someday", "2021-01-01T00:00:00Z"}}, from, {}},
  };
  for (const auto& c : cases) {
    auto groups = group_closing(conv, c.ranges, c.run_from, to, upload::UnheldMessages());
    ASSERT_EQ(groups.size(), 1 + c.extra.size()) << c.name;
    EXPECT_EQ(groups[0].target_from, c.run_from) << c.name;
    EXPECT_EQ(groups[0].target_to, to) << c.name;
    EXPECT_EQ(chats_of(groups[0]), (std::vector<std::string>{"a", "b"})) << c.name;
    for (std::size_t i = 0; i < c.extra.size(); ++i) {
      EXPECT_EQ(groups[i + 1].target_from, std::get<0>(c.extra[i])) << c.name;
      EXPECT_EQ(groups[i + 1].target_to, std::get<1>(c.extra[i])) << c.name;
      EXPECT_EQ(chats_of(groups[i + 1]), std::get<2>(c.extra[i])) << c.name;
    }
  }
  EXPECT_EQ(
      group_closing({}, {{"a", from, "2021-01-01T00:00:00Z"}}, from, to, upload::UnheldMessages())
          .size(),
      1u);
}

// A window closes only where none of the chat's messages the run left unsent without
// the ledger's word lies inside it; a complete window of the chat holds what it covers.
TEST(GroupClosing, OnlyWindowsWithoutUnheldMessages) {
  auto at = [](const char* t) { return platform::parse_rfc3339(t).value(); };
  const std::optional<std::string> from = "2020-01-01T00:00:00+00:00";
  const std::string to = "2024-06-01T00:00:00+00:00";
  const std::vector<parse::ConversationUpload> conv = {closing("a"), closing("b")};
  const std::vector<InProgressRange> open = {{"a", "2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z"},
                                             {"b", "2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z"},
                                             {"a", "2023-01-01T00:00:00Z", "2023-02-01T00:00:00Z"}};
  // b holds 2021 completely already.
  const upload::CoverageWindows complete = {
      {"b", {{at("2021-01-01T00:00:00Z"), at("2022-01-01T00:00:00Z")}}}};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> unheld;  // chat, time
    std::vector<std::vector<std::string>> want;               // chats per group
  };
  const std::vector<Case> cases = {
      {"nothing unheld", {}, {{"a", "b"}, {"a", "b"}, {"a"}}},
      {"between the open windows: only the run's stays open",
       {{"a", "2022-06-01T00:00:00Z"}},
       {{"b"}, {"a", "b"}, {"a"}}},
      {"inside an open window: it stays open too",
       {{"a", "2021-06-01T00:00:00Z"}},
       {{"b"}, {"b"}, {"a"}}},
      {"at a window's end: outside it",
       {{"a", "2022-01-01T00:00:00Z"}},
       {{"b"}, {"a", "b"}, {"a"}}},
      {"inside a complete window: held",
       {{"b", "2021-06-01T00:00:00Z"}},
       {{"a", "b"}, {"a", "b"}, {"a"}}},
      {"another chat's message", {{"z", "2021-06-01T00:00:00Z"}}, {{"a", "b"}, {"a", "b"}, {"a"}}},
  };
  for (const auto& c : cases) {
    upload::UnheldMessages unheld(complete);
    for (const auto& [chat, t] : c.unheld) unheld.note(chat, at(t.c_str()));
    std::vector<std::vector<std::string>> got;
    for (const auto& g : group_closing(conv, open, from, to, unheld)) got.push_back(chats_of(g));
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_FALSE(upload::UnheldMessages().holds("a", "someday", to)) << "a bound that does not parse";
}

// What another source shows and what a complete window cannot show: a message noted
// as unshown holds windows open even inside a complete one; a limit (the other source's
// read) keeps every window reaching outside it open; a source that read nothing yet keeps
// all open. A noted message stands for its whole second.
TEST(GroupClosing, OnlyInsideWhatEverySourceShowsHeld) {
  auto at = [](const char* t) { return platform::parse_rfc3339(t).value(); };
  const std::optional<std::string> from = "2020-01-01T00:00:00+00:00";
  const std::string to = "2024-06-01T00:00:00+00:00";
  const std::vector<parse::ConversationUpload> conv = {closing("a"), closing("b")};
  const std::vector<InProgressRange> open = {
      {"a", "2021-01-01T00:00:00Z", "2022-01-01T00:00:00Z"},
      {"b", "2021-01-01T00:00:00.500Z", "2022-01-01T00:00:00Z"}};
  const upload::CoverageWindows complete = {
      {"a", {{at("2021-01-01T00:00:00Z"), at("2022-01-01T00:00:00Z")}}}};
  struct Case {
    const char* name;
    std::function<void(upload::UnheldMessages&)> setup;
    std::vector<std::vector<std::string>> want;  // chats per group
  };
  const std::vector<Case> cases = {
      {"nothing noted", [](upload::UnheldMessages&) {}, {{"a", "b"}, {"a"}, {"b"}}},
      {"inside a complete window but unshown: open",
       [&](upload::UnheldMessages& u) { u.note_unshown("a", at("2021-06-01T00:00:00Z")); },
       {{"b"}, {"b"}}},
      {"refused by the service as too large, inside a complete window: open",
       [&](upload::UnheldMessages& u) {
         EXPECT_EQ(hold_open_for({{"a", 7, "2021-06-01T00:00:00Z"}}, u), 1u);
       },
       {{"b"}, {"b"}}},
      {"its second reaches into a window starting inside it",
       [&](upload::UnheldMessages& u) { u.note("b", at("2021-01-01T00:00:00.200Z")); },
       {{"a"}, {"a"}}},
      {"another source read up to 2023 only: only what lies inside",
       [&](upload::UnheldMessages& u) {
         u.limit(at("1980-01-01T00:00:00Z"), at("2023-01-01T00:00:00Z"));
       },
       {{}, {"a"}, {"b"}}},
      {"another source's unsent message",
       [&](upload::UnheldMessages& u) {
         u.note_all({{"b", {at("2021-03-01T00:00:00Z")}}});
       },
       {{"a"}, {"a"}}},
      {"another source that read nothing yet: all open",
       [](upload::UnheldMessages& u) { u.hold_nothing(); },
       {{}}},
  };
  for (const auto& c : cases) {
    upload::UnheldMessages unheld(complete);
    c.setup(unheld);
    std::vector<std::vector<std::string>> got;
    for (const auto& g : group_closing(conv, open, from, to, unheld)) got.push_back(chats_of(g));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(HasContentToSend, TextOrAFileThatCanGoUp) {
  auto msg = [](std::optional<std::string> text, std::vector<std::int64_t> files) {
    parse::MessageDto m;
    m.text = std::move(text);
    m.attachment_ids = std::move(files);
    return m;
  };
  const std::unordered_set<std::int64_t> available = {7};
  EXPECT_TRUE(has_content_to_send(msg("hello", {}), available));
  EXPECT_TRUE(has_content_to_send(msg("\xEF\xBF\xBC", {3, 7}), available));
  EXPECT_FALSE(has_content_to_send(msg(" \xEF\xBF\xBC\n", {3}), available));
  EXPECT_FALSE(has_content_to_send(msg(std::nullopt, {}), available));
}

struct Gaps : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir / "cfg").string()};
};

TEST_F(Gaps, CountsPhotosTheBackupCannotSupplyOnce) {
  auto ledger = open_guid_ledger_for("u1");
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(ledger->record({{"m1", "mac_messages", 1'000'000'001, 3, 1},
                              {"m2", "mac_messages", 1'000'000'002, 2, 1},
                              {"m3", "mac_messages", 1'000'000'003, 1, 1},
                              {"p1", "backup", 4, 2, 0}}));
  // m1: the backup holds 3 photos, 1 resolved: 2; m2: holds none: 0 (never negative);
  // m3 complete, p1 not from the Mac, x unknown.
  const std::map<std::string, std::uint64_t> counts = {
      {"m1", 3}, {"m2", 0}, {"m3", 1}, {"p1", 2}, {"x", 4}};
  EXPECT_EQ(mark_backup_gaps(nullptr, counts), 0u);
  EXPECT_EQ(mark_backup_gaps(&*ledger, counts), 2u);
  EXPECT_EQ(mark_backup_gaps(&*ledger, counts), 0u);  // already seen
}

}  // namespace
}  // namespace qm::orchestrator
