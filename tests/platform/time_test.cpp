#include "platform/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace qm::platform {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

UtcTime unix_at(std::int64_t secs, std::int64_t nanos = 0) {
  return UtcTime{seconds{secs} + nanoseconds{nanos}};
}

UtcTime must_parse(std::string_view text) {
  auto r = parse_rfc3339(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r.has_value() ? *r : UtcTime{};
}

TimeZone zone(const char* name) {
  auto z = find_time_zone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.has_value() ? *z : nullptr;
}

LocalTime local_at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return LocalTime{date::local_days{date::year{y} / date::month{mo} / date::day{d}} + hours{h} +
                   minutes{mi} + seconds{s}};
}

// ---- RFC 3339 parsing

TEST(TimeRfc3339Parse, AcceptsOffsetsSeparatorsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t unix_secs;
    std::int64_t nanos;
    int offset_minutes;
  };
  const Case cases[] = {
      {"2025-03-01T09:30:00Z", 1740821400, 0, 0},
      {"2025-03-01t09:30:00z", 1740821400, 0, 0},
      {"2025-03-01 09:30:00Z", 1740821400, 0, 0},
      {"2024-03-01T10:00:00+01:00", 1709283600, 0, 60},
      {"2024-03-01T04:30:00-04:30", 1709283600, 0, -270},
      {"2024-03-01T09:00:00-00:00", 1709283600, 0, 0},
      {"2024-03-01T09:00:00+00:00", 1709283600, 0, 0},
      {"1980-01-01T00:00:00+00:00", 315532800, 0, 0},
      {"2024-06-01T10:00:00.5Z", 1717236000, 500000000, 0},
      {"2024-06-01T10:00:00.25Z", 1717236000, 250000000, 0},
      {"2024-06-01T10:00:00.000250Z", 1717236000, 250000, 0},
      {"2024-06-01T10:00:00.123456789Z", 1717236000, 123456789, 0},
      {"2024-06-01T10:00:00.123456789999Z", 1717236000, 123456789,
       0},  // beyond nanoseconds: ignored
      {"2024-06-02T01:00:00.1+15:00", 1717236000, 100000000, 900},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339_with_offset(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->utc, unix_at(c.unix_secs, c.nanos)) << c.text;
    EXPECT_EQ(r->offset, minutes{c.offset_minutes}) << c.text;
  }
}

TEST(TimeRfc3339Parse, RejectsMalformedText) {
  for (const char* text : {
           "",
           "2024-03-01",
           "2024-03-01T10:00:00",  // no offset
           "2024-03-01T10:00Z",
           "2024-3-01T10:00:00Z",
           "24-03-01T10:00:00Z",
           "2024-03-01X10:00:00Z",
           "2024-03-01T24:00:00Z",
           "2024-03-01T10:60:00Z",
           "2024-03-01T10:00:60Z",
           "2024-03-01T10:00:00.Z",
           "2024-03-01T10:00:00,5Z",
           "2024-03-01T10:00:00+0100",
           "2024-03-01T10:00:00+01",
           "2024-03-01T10:00:00+24:00",
           "2024-03-01T10:00:00+01:60",
           "2024-03-01T10:00:00Z ",
           " 2024-03-01T10:00:00Z",
           "2024-03-01T10:00:00ZZ",
           "2024-13-01T00:00:00Z",
           "2024-00-10T00:00:00Z",
           "2024-04-31T00:00:00Z",
           "2023-02-29T00:00:00Z",
           "2100-02-29T00:00:00Z",
           "2024-03-01T10:00:00 UTC",
           "not a date",
           "0001-01-01T00:00:00Z",  // outside the nanosecond instant's span
           "9999-12-31T23:59:59Z",
       }) {
    auto r = parse_rfc3339(text);
    EXPECT_FALSE(r.has_value()) << "accepted: \"" << text << "\"";
    if (!r.has_value()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(TimeRfc3339Parse, ClampedGivesTheSpansEndsBeyondIt) {
  constexpr auto kMax = UtcTime::max();
  constexpr auto kMin = UtcTime::min();
  struct Case {
    const char* text;
    UtcTime want;
  };
  const Case cases[] = {
      {"2024-03-01T10:00:00+01:00", unix_at(1709283600)},
      {"2262-04-11T23:47:16.854775807Z", kMax},  // the last instant there is
      {"2262-04-11T23:47:16.854775808Z", kMax},
      {"3000-01-01T00:00:00Z", kMax},
      {"9999-12-31T23:59:59.999999999-23:59", kMax},
      {"1677-09-21T00:12:43.145224192Z", kMin},  // the first instant there is
      {"1677-09-21T00:12:43.145224191Z", kMin},
      {"1600-01-01T00:00:00Z", kMin},
      {"0000-01-01T00:00:00+23:59", kMin},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339_clamped(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Text that is no date-time stays an error.
  for (const char* text : {"3000-13-01T00:00:00Z", "3000-01-01", "not a date"})
    EXPECT_FALSE(parse_rfc3339_clamped(text).has_value()) << text;
}

// ---- RFC 3339 writing

TEST(TimeRfc3339Format, FractionDigitsAndDesignators) {
  struct Case {
    UtcTime t;
    FractionDigits digits;
    UtcDesignator designator;
    const char* expected;
  };
  const UtcTime base = unix_at(1740821400);  // 2025-03-01T09:30:00Z
  const Case cases[] = {
      {base, FractionDigits::Auto, UtcDesignator::Z, "2025-03-01T09:30:00Z"},
      {base, FractionDigits::Auto, UtcDesignator::PlusZeroZero, "2025-03-01T09:30:00+00:00"},
      {base + milliseconds{500}, FractionDigits::Auto, UtcDesignator::Z,
       "2025-03-01T09:30:00.500Z"},
      {base + microseconds{250}, FractionDigits::Auto, UtcDesignator::Z,
       "2025-03-01T09:30:00.000250Z"},
      {base + nanoseconds{1}, FractionDigits::Auto, UtcDesignator::Z,
       "2025-03-01T09:30:00.000000001Z"},
      {base + nanoseconds{123456789}, FractionDigits::None, UtcDesignator::Z,
       "2025-03-01T09:30:00Z"},
      {base + nanoseconds{123456789}, FractionDigits::Milli, UtcDesignator::Z,
       "2025-03-01T09:30:00.123Z"},
      {base + nanoseconds{123456789}, FractionDigits::Micro, UtcDesignator::Z,
       "2025-03-01T09:30:00.123456Z"},
      {base + nanoseconds{123456789}, FractionDigits::Nano, UtcDesignator::Z,
       "2025-03-01T09:30:00.123456789Z"},
      {base + nanoseconds{999999999}, FractionDigits::Milli, UtcDesignator::Z,
       "2025-03-01T09:30:00.999Z"},
      {base, FractionDigits::Milli, UtcDesignator::Z, "2025-03-01T09:30:00.000Z"},
      {unix_at(-1, 500000000), FractionDigits::Auto, UtcDesignator::Z, "1969-12-31T23:59:59.500Z"},
      {unix_at(315532800), FractionDigits::Auto, UtcDesignator::PlusZeroZero,
       "1980-01-01T00:00:00+00:00"},
      // The ends of what an instant can hold.
      {UtcTime::min(), FractionDigits::Auto, UtcDesignator::Z, "1677-09-21T00:12:43.145224192Z"},
      {UtcTime::max(), FractionDigits::Micro, UtcDesignator::PlusZeroZero,
       "2262-04-11T23:47:16.854775+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.t, c.digits, c.designator), c.expected);
  }
}

TEST(TimeRfc3339Format, AtOffsetRoundTripsThroughParse) {
  const UtcTime t = unix_at(1717236000, 250000000);  // 2024-06-01T10:00:00.25Z
  struct Case {
    int offset_minutes;
    const char* expected;
  };
  const Case cases[] = {
      {0, "2024-06-01T10:00:00.250+00:00"},    {120, "2024-06-01T12:00:00.250+02:00"},
      {330, "2024-06-01T15:30:00.250+05:30"},  {-210, "2024-06-01T06:30:00.250-03:30"},
      {-720, "2024-05-31T22:00:00.250-12:00"}, {840, "2024-06-02T00:00:00.250+14:00"},
  };
  for (const auto& c : cases) {
    const std::string text = format_rfc3339_at_offset(t, minutes{c.offset_minutes});
    EXPECT_EQ(text, c.expected);
    auto back = parse_rfc3339_with_offset(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->utc, t) << text;
    EXPECT_EQ(back->offset, minutes{c.offset_minutes}) << text;
  }
}

TEST(TimeRfc3339Format, UnixSecondsAcrossTheWholeCalendar) {
  struct Case {
    std::int64_t secs;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {1709294400, "2024-03-01T12:00:00+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {253402300799, "9999-12-31T23:59:59+00:00"},
      {-62167219201, std::nullopt},
      {253402300800, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_unix_seconds_rfc3339(c.secs), c.expected) << c.secs;
  EXPECT_EQ(format_unix_seconds_rfc3339(0, UtcDesignator::Z), "1970-01-01T00:00:00Z");
}

// ---- Naive date-times

TEST(TimeNaive, ParseAndFormat) {
  auto ok = parse_naive_datetime("2024-05-01T09:30:00");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, local_at(2024, 5, 1, 9, 30));
  auto frac = parse_naive_datetime("2001-01-01T00:00:01.5");
  ASSERT_TRUE(frac.has_value());
  EXPECT_EQ(format_naive_datetime(*frac, FractionDigits::Milli), "2001-01-01T00:00:01.500");
  auto long_frac = parse_naive_datetime("2024-05-01T09:30:00.1234567899");
  ASSERT_TRUE(long_frac.has_value());
  EXPECT_EQ(format_naive_datetime(*long_frac, FractionDigits::Milli),
            "2024-05-01T09:30:00.123");  // truncated
  EXPECT_EQ(format_naive_datetime(*long_frac, FractionDigits::Nano),
            "2024-05-01T09:30:00.123456789");

  for (const char* bad :
       {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00+02:00", "2024-05-01 09:30:00",
        "2024-05-01T09:30", "2024-02-30T00:00:00", "2024-05-01T09:30:00.", ""}) {
    EXPECT_FALSE(parse_naive_datetime(bad).has_value()) << bad;
  }
}

// ---- Zones: UTC to wall clock

TEST(TimeZones, LocalRfc3339UsesTheOffsetInForceAtTheInstant) {
  struct Case {
    const char* zone;
    const char* utc_text;
    const char* expected;
  };
  const Case cases[] = {
      {"Etc/GMT-2", "2024-06-01T10:00:00+00:00", "2024-06-01T12:00:00+02:00"},
      {"Etc/GMT-2", "2024-06-01T10:00:00.5Z", "2024-06-01T12:00:00.500+02:00"},
      {"Etc/GMT-2", "2024-06-01T13:00:00+03:00", "2024-06-01T12:00:00+02:00"},
      {"UTC", "2024-06-01T10:00:00Z", "2024-06-01T10:00:00+00:00"},
      {"America/New_York", "2024-01-15T12:00:00Z", "2024-01-15T07:00:00-05:00"},
      {"America/New_York", "2024-07-15T12:00:00Z", "2024-07-15T08:00:00-04:00"},
      {"Europe/London", "2024-01-15T12:00:00Z", "2024-01-15T12:00:00+00:00"},
      {"Europe/London", "2024-07-15T12:00:00Z", "2024-07-15T13:00:00+01:00"},
      {"Australia/Lord_Howe", "2024-07-15T12:00:00Z", "2024-07-15T22:30:00+10:30"},
      {"Australia/Lord_Howe", "2024-01-15T12:00:00Z", "2024-01-15T23:00:00+11:00"},
      {"Asia/Kolkata", "2024-01-15T12:00:00.000001Z", "2024-01-15T17:30:00.000001+05:30"},
  };
  for (const auto& c : cases) {
    const UtcTime t = must_parse(c.utc_text);
    const std::string text = format_rfc3339_local(t, zone(c.zone));
    EXPECT_EQ(text, c.expected) << c.zone << " " << c.utc_text;
    EXPECT_EQ(must_parse(text), t);
  }
}

TEST(TimeZones, LogAndFileNameStamps) {
  const UtcTime t = must_parse("2025-03-04T12:05:09.123999Z");
  EXPECT_EQ(format_log_timestamp(t, zone("Europe/Paris")), "2025-03-04 13:05:09.123 +01:00");
  EXPECT_EQ(format_log_timestamp(t, zone("America/St_Johns")), "2025-03-04 08:35:09.123 -03:30");
  EXPECT_EQ(format_log_timestamp(t, zone("UTC")), "2025-03-04 12:05:09.123 +00:00");
  EXPECT_EQ(format_local_seconds_with_offset(t, zone("Asia/Tokyo")), "2025-03-04 21:05:09 +09:00");
  EXPECT_EQ(format_compact_utc(must_parse("2025-03-04T08:15:02.9Z")), "20250304T081502Z");
  EXPECT_EQ(format_compact_utc(must_parse("2025-03-04T09:15:02+01:00")), "20250304T081502Z");
}

TEST(TimeZones, UnknownZoneNameIsAnError) {
  auto r = find_time_zone("Mars/Olympus_Mons");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("Mars/Olympus_Mons"));
}

// ---- Zones: wall clock to UTC with the rule for repeated and skipped hours

struct DstCase {
  const char* zone;
  LocalTime local;
  RepeatedTime repeated;
  SkippedTime skipped;
  std::optional<const char*> expected_utc;  // nullopt: rejected
};

TEST(TimeZones, WallClockToUtcFollowsTheChosenRule) {
  using R = RepeatedTime;
  using S = SkippedTime;
  const DstCase cases[] = {
      // New York, 2024-11-03: 01:00-02:00 happens twice (EDT -4, then EST -5).
      {"America/New_York", local_at(2024, 11, 3, 1, 30), R::Earliest, S::Reject,
       "2024-11-03T05:30:00Z"},
      {"America/New_York", local_at(2024, 11, 3, 1, 30), R::Latest, S::Reject,
       "2024-11-03T06:30:00Z"},
      // New York, 2024-03-10: 02:00-03:00 never happens (EST -5 to EDT -4 at 07:00Z).
      {"America/New_York", local_at(2024, 3, 10, 2, 30), R::Earliest, S::Reject, std::nullopt},
      {"America/New_York", local_at(2024, 3, 10, 2, 30), R::Latest, S::ShiftForward,
       "2024-03-10T07:30:00Z"},
      {"America/New_York", local_at(2024, 3, 10, 2, 30), R::Latest, S::ShiftBackward,
       "2024-03-10T06:30:00Z"},
      {"America/New_York", local_at(2024, 3, 10, 2, 30), R::Latest, S::TransitionPoint,
       "2024-03-10T07:00:00Z"},
      // Ordinary times are unaffected by the rule.
      {"America/New_York", local_at(2024, 3, 10, 3, 0), R::Earliest, S::Reject,
       "2024-03-10T07:00:00Z"},
      {"America/New_York", local_at(2024, 3, 10, 1, 59, 59), R::Latest, S::Reject,
       "2024-03-10T06:59:59Z"},
      {"America/New_York", local_at(2024, 7, 1, 12, 0), R::Latest, S::Reject,
       "2024-07-01T16:00:00Z"},
      // London: 2024-10-27 01:00-02:00 twice (BST +1, then GMT); 2024-03-31 01:00-02:00 skipped.
      {"Europe/London", local_at(2024, 10, 27, 1, 30), R::Earliest, S::Reject,
       "2024-10-27T00:30:00Z"},
      {"Europe/London", local_at(2024, 10, 27, 1, 30), R::Latest, S::Reject,
       "2024-10-27T01:30:00Z"},
      {"Europe/London", local_at(2024, 3, 31, 1, 30), R::Earliest, S::Reject, std::nullopt},
      {"Europe/London", local_at(2024, 3, 31, 1, 30), R::Earliest, S::ShiftForward,
       "2024-03-31T01:30:00Z"},
      {"Europe/London", local_at(2024, 3, 31, 1, 30), R::Earliest, S::ShiftBackward,
       "2024-03-31T00:30:00Z"},
      {"Europe/London", local_at(2024, 3, 31, 1, 30), R::Earliest, S::TransitionPoint,
       "2024-03-31T01:00:00Z"},
      // Lord Howe moves its clocks by half an hour: +11:00 -> +10:30 on 2024-04-07 at
      // 02:00 (01:30-02:00 twice), +10:30 -> +11:00 on 2024-10-06 at 02:00 (02:00-02:30 skipped).
      {"Australia/Lord_Howe", local_at(2024, 4, 7, 1, 45), R::Earliest, S::Reject,
       "2024-04-06T14:45:00Z"},
      {"Australia/Lord_Howe", local_at(2024, 4, 7, 1, 45), R::Latest, S::Reject,
       "2024-04-06T15:15:00Z"},
      {"Australia/Lord_Howe", local_at(2024, 4, 7, 1, 15), R::Latest, S::Reject,
       "2024-04-06T14:15:00Z"},
      {"Australia/Lord_Howe", local_at(2024, 10, 6, 2, 15), R::Latest, S::Reject, std::nullopt},
      {"Australia/Lord_Howe", local_at(2024, 10, 6, 2, 15), R::Latest, S::ShiftForward,
       "2024-10-05T15:45:00Z"},
      {"Australia/Lord_Howe", local_at(2024, 10, 6, 2, 15), R::Latest, S::ShiftBackward,
       "2024-10-05T15:15:00Z"},
      {"Australia/Lord_Howe", local_at(2024, 10, 6, 2, 15), R::Latest, S::TransitionPoint,
       "2024-10-05T15:30:00Z"},
      {"Australia/Lord_Howe", local_at(2024, 10, 6, 2, 30), R::Latest, S::Reject,
       "2024-10-05T15:30:00Z"},
      // UTC has neither.
      {"UTC", local_at(2024, 3, 10, 2, 30), R::Earliest, S::Reject, "2024-03-10T02:30:00Z"},
      {"UTC", local_at(2024, 11, 3, 1, 30), R::Latest, S::Reject, "2024-11-03T01:30:00Z"},
  };
  for (const auto& c : cases) {
    const TimeZone z = zone(c.zone);
    auto r = local_to_utc(c.local, z, c.repeated, c.skipped);
    const std::string label = std::string(c.zone) + " " + format_naive_datetime(c.local);
    if (!c.expected_utc) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_THAT(r.error().message, ::testing::HasSubstr("does not exist"));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message;
    EXPECT_EQ(format_rfc3339_utc(*r), *c.expected_utc) << label;
  }
}

TEST(TimeZones, RepeatedHourReadingsShowTheSameWallClock) {
  // Both readings of a repeated time must show that time again; ShiftForward must show
  // the time moved on by the gap.
  const TimeZone ny = zone("America/New_York");
  const LocalTime repeated = local_at(2024, 11, 3, 1, 30) + milliseconds{250};
  for (auto rule : {RepeatedTime::Earliest, RepeatedTime::Latest}) {
    auto r = local_to_utc(repeated, ny, rule, SkippedTime::Reject);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(to_local(*r, ny), repeated);
  }
  auto fwd = local_to_utc(local_at(2024, 3, 10, 2, 30), ny, RepeatedTime::Earliest,
                          SkippedTime::ShiftForward);
  ASSERT_TRUE(fwd.has_value());
  EXPECT_EQ(to_local(*fwd, ny), local_at(2024, 3, 10, 3, 30));
  auto back = local_to_utc(local_at(2024, 3, 10, 2, 30), ny, RepeatedTime::Earliest,
                           SkippedTime::ShiftBackward);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_local(*back, ny), local_at(2024, 3, 10, 1, 30));
}

// ---- The process zone follows TZ

class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value)
      ::setenv("TZ", value, 1);
    else
      ::unsetenv("TZ");
  }
  ~ScopedTz() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(TimeZones, ProcessZoneFollowsTz) {
  struct Case {
    const char* tz;
    const char* winter_offset;  // offset shown for 2024-01-15T12:00:00Z
  };
  const Case cases[] = {
      {"Europe/London", "+00:00"},
      {":America/New_York", "-05:00"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "+09:00"},
      {"Australia/Lord_Howe", "+11:00"},
      {"", "+00:00"},
      {"No/Such_Zone", "+00:00"},
  };
  const UtcTime winter = must_parse("2024-01-15T12:00:00Z");
  for (const auto& c : cases) {
    ScopedTz guard(c.tz);
    const TimeZone z = process_time_zone();
    ASSERT_NE(z, nullptr) << c.tz;
    const std::string text = format_rfc3339_local(winter, z);
    EXPECT_EQ(text.substr(text.size() - 6), c.winter_offset) << c.tz;
  }
  ScopedTz unset(nullptr);
  EXPECT_NE(process_time_zone(), nullptr);
}

// ---- Apple's time base

TEST(TimeAppleEpoch, StoredDatesToUnixTime) {
  struct Case {
    std::int64_t value;
    AppleDateUnit unit;
    std::optional<std::int64_t> unix_secs;
    std::optional<const char*> utc;
  };
  constexpr auto S = AppleDateUnit::Seconds;
  constexpr auto N = AppleDateUnit::Nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {0, S, 978307200, "2001-01-01T00:00:00Z"},
      {0, N, 978307200, "2001-01-01T00:00:00Z"},
      {-1, N, 978307200, "2001-01-01T00:00:00Z"},  // truncated toward zero
      {-1, S, 978307199, "2000-12-31T23:59:59Z"},
      {-1'500'000'000, N, 978307199, "2000-12-31T23:59:59Z"},
      {1'999'999'999, N, 978307201, "2001-01-01T00:00:01Z"},
      {730'000'000, S, 1708307200, "2024-02-19T01:46:40Z"},
      {730'000'000'123'456'789, N, 1708307200, "2024-02-19T01:46:40Z"},
      {kMax, S, std::nullopt, std::nullopt},
      {kMax - 978307200, S, kMax, std::nullopt},        // a Unix time, but no instant
      {kMax, N, 9223372036 + 978307200, std::nullopt},  // year 2293: beyond the instant's span
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apple_to_unix_seconds(c.value, c.unit), c.unix_secs) << c.value;
    const auto t = apple_to_utc(c.value, c.unit);
    ASSERT_EQ(t.has_value(), c.utc.has_value()) << c.value;
    if (t) {
      EXPECT_EQ(format_rfc3339_utc(*t), *c.utc) << c.value;
    }
  }
}

TEST(TimeAppleEpoch, InstantsToStoredDates) {
  // Midnight at +01:00 on 1 March 2024 is 23:00 UTC on 29 February.
  const UtcTime from = must_parse("2024-03-01T00:00:00+01:00");
  EXPECT_EQ(unix_seconds(from), 1709247600);
  EXPECT_EQ(utc_to_apple_seconds(from), 1709247600 - 978307200);
  EXPECT_EQ(utc_to_apple(from, AppleDateUnit::Nanoseconds),
            (1709247600LL - 978307200) * 1'000'000'000);
  EXPECT_EQ(utc_to_apple(from, AppleDateUnit::Seconds), 1709247600 - 978307200);

  // The fraction is dropped toward the past, also before 2001 and before 1970.
  EXPECT_EQ(utc_to_apple_seconds(must_parse("2001-01-01T00:00:00.999Z")), 0);
  EXPECT_EQ(utc_to_apple_seconds(must_parse("2000-12-31T23:59:59.5Z")), -1);
  EXPECT_EQ(unix_seconds(must_parse("1969-12-31T23:59:59.5Z")), -1);

  // Round trip through the stored form.
  const UtcTime t = must_parse("2023-05-01T10:20:30Z");
  EXPECT_EQ(apple_to_utc(utc_to_apple(t, AppleDateUnit::Nanoseconds), AppleDateUnit::Nanoseconds),
            t);
  EXPECT_EQ(apple_to_utc(utc_to_apple(t, AppleDateUnit::Seconds), AppleDateUnit::Seconds), t);
}

TEST(TimeAppleEpoch, NanosecondConversionSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(apple_seconds_to_nanos_saturating(10), 10'000'000'000);
  EXPECT_EQ(apple_seconds_to_nanos_saturating(-10), -10'000'000'000);
  EXPECT_EQ(apple_seconds_to_nanos_saturating(9'223'372'036), 9'223'372'036'000'000'000);
  EXPECT_EQ(apple_seconds_to_nanos_saturating(9'223'372'037), kMax);
  EXPECT_EQ(apple_seconds_to_nanos_saturating(-9'223'372'037), kMin);
  EXPECT_EQ(apple_seconds_to_nanos_saturating(kMax), kMax);
  EXPECT_EQ(apple_seconds_to_nanos_saturating(kMin), kMin);
}

}  // namespace
}  // namespace qm::platform
