#include "picker/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::picker {
namespace {

platform::UtcTime at(const char* text) {
  return *platform::parse_rfc3339(text);
}

TEST(WindowBinds, BoundsOfTheDateWindow) {
  constexpr std::int64_t kNs = 1'000'000'000;
  // 2024-03-01T00:00:00+01:00 is 2024-02-29T23:00:00Z: Unix 1709247600.
  const std::int64_t from_s = 1709247600 - 978307200;
  // 2024-03-01T00:00:00Z: Unix 1709251200; the window ends with the second before it.
  const std::int64_t to_s = 1709251200 - 978307200 - 1;
  struct Case {
    const char* name;
    std::optional<platform::UtcTime> from, to;
    WindowBinds want;
  };
  const Case cases[] = {
      {"open", std::nullopt, std::nullopt, {}},
      {"from at an offset",
       at("2024-03-01T00:00:00+01:00"),
       std::nullopt,
       {.im_from_ns = from_s * kNs, .im_from_s = from_s, .wa_from_s = from_s}},
      {"whole-second to: every upper bound is the second before, all of it",
       std::nullopt,
       at("2024-03-01T00:00:00Z"),
       {.im_to_ns = to_s * kNs + 999'999'999, .im_to_s = to_s, .wa_to_s = to_s}},
      {"half-second to: iMessage ends one second after WhatsApp",
       std::nullopt,
       at("2024-03-01T00:00:00.5Z"),
       {.im_to_ns = (to_s + 1) * kNs + 999'999'999, .im_to_s = to_s + 1, .wa_to_s = to_s}},
      {"far past saturates",
       at("1680-01-01T00:00:00Z"),
       at("1680-01-02T00:00:00Z"),
       {.im_from_ns = std::numeric_limits<std::int64_t>::min(),
        .im_to_ns = std::numeric_limits<std::int64_t>::min() + 999'999'999,
        .im_from_s = platform::utc_to_apple_seconds(at("1680-01-01T00:00:00Z")),
        .im_to_s = platform::utc_to_apple_seconds(at("1680-01-02T00:00:00Z")) - 1,
        .wa_from_s = platform::utc_to_apple_seconds(at("1680-01-01T00:00:00Z")),
        .wa_to_s = platform::utc_to_apple_seconds(at("1680-01-02T00:00:00Z")) - 1}},
  };
  for (const Case& c : cases) {
    const WindowBinds b = window_binds(c.from, c.to);
    EXPECT_EQ(b, c.want) << c.name << ": " << b.im_from_ns << " " << b.im_to_ns << " "
                         << b.im_from_s << " " << b.im_to_s << " " << b.wa_from_s << " "
                         << b.wa_to_s;
  }
}

TEST(ChatSummaryJson, EveryKeyInOrderWithNullsAndEmptyMembers) {
  ChatSummary c;
  c.chat_id = c.identifier = "+15550001";
  c.display_name = "Ann";
  const platform::Json j = to_json(c);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"chatId", "displayName", "identifier", "messageCount",
                                      "mediaCount", "isGroup", "firstActivity", "lastActivity",
                                      "lastMessageId", "windowFirstActivity", "members",
                                      "mediaMissing", "mediaNotInBackup", "mediaPendingRetry"}));
  EXPECT_TRUE(j["firstActivity"].is_null());
  EXPECT_TRUE(j["lastMessageId"].is_null());
  EXPECT_TRUE(j["members"].is_array() && j["members"].empty());

  c.members = {{std::nullopt, "+15550002"}, {"Bo", "b@x"}};
  EXPECT_EQ(to_json(c)["members"].dump(),
            R"([{"name":null,"identifier":"+15550002"},{"name":"Bo","identifier":"b@x"}])");
  EXPECT_EQ(to_json(BackupChats{}).dump(), R"({"imessage":[],"whatsapp":[],"tooOld":{}})");
}

TEST(PickerDate, ZeroNullAndOutOfRangeAreAbsent) {
  using U = platform::AppleDateUnit;
  EXPECT_EQ(picker_date(std::nullopt, U::Seconds), std::nullopt);
  EXPECT_EQ(picker_date(0, U::Nanoseconds), std::nullopt);
  EXPECT_EQ(picker_date(std::numeric_limits<std::int64_t>::max(), U::Seconds), std::nullopt);
  EXPECT_EQ(picker_date(1, U::Seconds), "2001-01-01T00:00:01+00:00");
  EXPECT_EQ(picker_date(-1'500'000'000, U::Nanoseconds), "2000-12-31T23:59:59+00:00");
}

}  // namespace
}  // namespace qm::picker
