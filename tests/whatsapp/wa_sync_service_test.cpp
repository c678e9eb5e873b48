// The small pieces of the WhatsApp upload side: the batch event, the grouping of
// closing requests, the backfill's batch rebuild, the coverage windows.
#include "whatsapp/wa_sync_service.h"

#include <gtest/gtest.h>

#include "whatsapp/wa_range_closing.h"
#include "whatsapp/wa_run_steps.h"

namespace qm::whatsapp {
namespace {

WaConversationUpload batch_conv(const std::string& jid, std::vector<std::string> ids) {
  WaConversationUpload c;
  c.chat_id = jid;
  std::int64_t pk = 0;
  for (auto& id : ids) {
    WaMessageUpload m;
    m.message_id = std::move(id);
    m.z_pk = ++pk;
    c.messages.push_back(std::move(m));
  }
  return c;
}

std::vector<std::string> numbered_ids(int from, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(from + i));
  return out;
}

TEST(WaMessageBatchEvent, IdsListedUpTo1000AndBoundsInTextOrder) {
  struct Case {
    const char* name;
    std::vector<WaConversationUpload> convs;
    std::uint64_t total;
    bool listed;
    std::string min, max;
    std::size_t chats;
  };
  const std::vector<Case> cases = {
      {"600 + 400",
       {batch_conv("a", numbered_ids(1000, 600)), batch_conv("b", numbered_ids(2000, 400))},
       1000,
       true,
       "1000",
       "2399",
       2},
      {"600 + 401",
       {batch_conv("a", numbered_ids(1000, 600)), batch_conv("b", numbered_ids(2000, 401))},
       1001,
       false,
       "1000",
       "2400",
       2},
      {"\"9\" sorts after \"10\"", {batch_conv("a", {"9", "10"})}, 2, true, "10", "9", 1},
      {"empty chats", {batch_conv("a", {}), batch_conv("b", {})}, 0, true, "", "", 0},
  };
  for (const auto& c : cases) {
    const auto j = message_batch_payload(c.convs, true);
    EXPECT_EQ(j["isBackfill"], true) << c.name;
    EXPECT_EQ(j["totalMessages"], c.total) << c.name;
    EXPECT_EQ(j["chatCount"], c.convs.size()) << c.name;
    EXPECT_EQ(j["chatIds"].size(), c.chats) << c.name;
    EXPECT_EQ(j["minMessageId"], c.min) << c.name;
    EXPECT_EQ(j["maxMessageId"], c.max) << c.name;
    if (c.listed) {
      ASSERT_TRUE(j["messageIds"].is_array()) << c.name;
      EXPECT_EQ(j["messageIds"].size(), c.total) << c.name;
    } else {
      EXPECT_TRUE(j["messageIds"].is_null()) << c.name;
    }
  }
}

TEST(WaGroupClosing, RunWindowFirstThenContainedWindowsInOrderMet) {
  const std::vector<WaConversationUpload> closing = {batch_conv("a", {}), batch_conv("b", {})};
  const std::optional<std::string> from = "2024-01-01T00:00:00+00:00";
  const std::string to = "2024-06-01T00:00:00+00:00";
  const std::string x = "2024-03-01T00:00:00+00:00";
  const std::string y = "2024-04-01T00:00:00Z";
  struct Case {
    const char* name;
    std::vector<OpenRange> ranges;
    std::vector<std::vector<std::string>> want;  // chat ids per group
  };
  const std::vector<Case> cases = {
      {"no open range", {}, {{"a", "b"}}},
      {"the run's own window adds nothing", {{"a", from, to}}, {{"a", "b"}}},
      {"two chats share a window", {{"a", from, x}, {"b", from, x}}, {{"a", "b"}, {"a", "b"}}},
      {"another chat's range is ignored",
       {{"z", from, x}, {"b", from, y}, {"a", from, x}},
       {{"a", "b"}, {"b"}, {"a"}}},
      {"the run's window written another way is closed on its own",
       {{"a", "2024-01-01T00:00:00Z", to}},
       {{"a", "b"}, {"a"}}},
      // Closing says every message of the window is stored; this run sent none before
      // its start or after its end.
      {"a window from the earliest instant reaches before the run's start",
       {{"a", std::nullopt, to}},
       {{"a", "b"}}},
      {"a window ending after the run's end", {{"a", from, "2024-07-01T00:00:00Z"}}, {{"a", "b"}}},
      {"a window starting before the run's", {{"b", "2023-12-31T00:00:00Z", x}}, {{"a", "b"}}},
      {"a bound that does not parse", {{"a", from, "not a date"}}, {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    const auto groups = group_closing(closing, c.ranges, from, to, upload::UnheldMessages());
    std::vector<std::vector<std::string>> got;
    for (const auto& g : groups) {
      got.emplace_back();
      for (const auto& cv : g.conversations) got.back().push_back(cv.chat_id);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(groups[0].target_to, to) << c.name;
  }
}

// What the run's cursor skip dropped outside the chat's complete windows keeps every
// window around it open.
TEST(WaGroupClosing, WindowsHoldingUnheldMessagesStayOpen) {
  const std::vector<WaConversationUpload> closing = {batch_conv("a", {}), batch_conv("b", {})};
  const std::optional<std::string> from = "2024-01-01T00:00:00+00:00";
  const std::string to = "2024-06-01T00:00:00+00:00";
  const std::vector<OpenRange> open = {{"a", from, "2024-03-01T00:00:00Z"},
                                       {"b", from, "2024-03-01T00:00:00Z"}};
  upload::UnheldMessages unheld;
  unheld.note("a", platform::parse_rfc3339("2024-04-01T00:00:00Z").value());
  unheld.note("b", platform::parse_rfc3339("2024-02-01T00:00:00Z").value());
  std::vector<std::vector<std::string>> got;
  for (const auto& g : group_closing(closing, open, from, to, unheld)) {
    got.emplace_back();
    for (const auto& cv : g.conversations) got.back().push_back(cv.chat_id);
  }
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{}, {"a"}}));
}

TEST(WaBackfillBatches, RebuildKeepsChatOrderAndSortsEachChatOldestFirst) {
  WaConversationUpload a = batch_conv("a", {"a1", "a2", "a3"});
  WaConversationUpload b = batch_conv("b", {"b1", "b2"});
  const std::vector<WaConversationUpload> all = {a, b};
  // Newest first, as the backfill takes them.
  const auto sub = rebuild_subset(all, {{1, 1}, {0, 2}, {0, 0}});
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].chat_id, "a");
  ASSERT_EQ(sub[0].messages.size(), 2u);
  EXPECT_EQ(sub[0].messages[0].message_id, "a1");
  EXPECT_EQ(sub[0].messages[1].message_id, "a3");
  EXPECT_EQ(sub[1].messages.at(0).message_id, "b2");
}

TEST(WaCoverage, CompleteWindowsAndTheWindowTest) {
  std::vector<WaSyncRangeEntry> ranges(4);
  ranges[0] = {.chat_ref = "a",
               .target_from = "2024-01-01T00:00:00Z",
               .target_to = "2024-02-01T00:00:00Z",
               .status = "complete"};
  ranges[1] = {.chat_ref = "a", .target_to = "2023-01-01T00:00:00+02:00", .status = "complete"};
  ranges[2] = {.chat_ref = "b", .target_to = "2024-02-01T00:00:00Z", .status = "in_progress"};
  ranges[3] = {.chat_ref = "c", .target_to = "not a date", .status = "complete"};
  const auto w = complete_windows_by_chat(ranges);
  ASSERT_EQ(w.count("a"), 1u);
  EXPECT_EQ(w.at("a").size(), 2u);
  EXPECT_EQ(w.count("b"), 0u);
  EXPECT_EQ(w.count("c"), 0u);
  auto at = [](const char* t) { return platform::parse_rfc3339(t).value(); };
  EXPECT_FALSE(outside_synced_windows(w, "a", at("2024-01-15T00:00:00Z")));
  EXPECT_TRUE(outside_synced_windows(w, "a", at("2024-02-01T00:00:00Z")));   // the end is outside
  EXPECT_FALSE(outside_synced_windows(w, "a", at("2000-01-01T00:00:00Z")));  // open start
  EXPECT_TRUE(outside_synced_windows(w, "a", at("2023-06-01T00:00:00Z")));
  EXPECT_FALSE(outside_synced_windows(
      w, "b", at("2023-06-01T00:00:00Z")));  // no windows: the cursor decides
}

TEST(WaWindowRecord, StartsAt1980AndWritesPlusZeroZero) {
  const auto r = window_record(kEarliestWindowStart,
                               platform::parse_rfc3339("2024-03-01T10:00:00.25Z").value());
  EXPECT_EQ(r.target_from, std::optional<std::string>("1980-01-01T00:00:00+00:00"));
  EXPECT_EQ(r.target_to, "2024-03-01T10:00:00.250+00:00");
  EXPECT_FALSE(r.range_complete);
}

}  // namespace
}  // namespace qm::whatsapp
