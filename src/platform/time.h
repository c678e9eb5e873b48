#pragma once
// Date-time text and time-zone conversions.
//
// Instants are UTC time points with nanosecond resolution (the same type as
// std::chrono::system_clock::time_point here), covering 1677-09-21 to 2262-04-11;
// text naming an instant outside that span is rejected rather than wrapped.
// Wall-clock conversions use the system time-zone database through date/tz.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace qm::platform {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// A calendar date and time of day without a zone ("naive" date-time).
using LocalTime = date::local_time<std::chrono::nanoseconds>;

struct TimeError {
  std::string message;
};

template <class T>
using TimeResult = Expected<T, TimeError>;

// ---- RFC 3339

// Parsed text: the instant plus the offset it was written with.
struct OffsetDateTime {
  UtcTime utc;
  std::chrono::minutes offset{0};
};

// Accepts "YYYY-MM-DD" then "T" (or "t" or one blank) then "hh:mm:ss", an optional
// "." with one or more digits (digits after the ninth are ignored: we hold
// nanoseconds), then "Z"/"z" or "+hh:mm"/"-hh:mm". Everything else, including an
// impossible date, a missing offset, second 60, and trailing text, is rejected.
TimeResult<OffsetDateTime> parse_rfc3339_with_offset(std::string_view text);
TimeResult<UtcTime> parse_rfc3339(std::string_view text);
// As parse_rfc3339, but well-formed text naming an instant outside the span instants
// hold gives the nearest end of that span (UtcTime::max() after 2262, UtcTime::min()
// before 1677): for a bound, where "later than anything" is what such text means.
TimeResult<UtcTime> parse_rfc3339_clamped(std::string_view text);

enum class FractionDigits {
  None,   // whole seconds (sub-second part truncated)
  Milli,  // always 3 digits (truncated)
  Micro,  // always 6 digits (truncated)
  Nano,   // always 9 digits
  Auto,   // none when the sub-second part is zero, else the fewest of 3, 6, 9 that hold it exactly
};

enum class UtcDesignator {
  Z,            // ...Z
  PlusZeroZero  // ...+00:00
};

// The instant in UTC, e.g. 2025-03-01T09:30:00.5 with Milli and Z gives
// "2025-03-01T09:30:00.500Z".
std::string format_rfc3339_utc(UtcTime t, FractionDigits digits = FractionDigits::Auto,
                               UtcDesignator designator = UtcDesignator::Z);
// The instant written at a fixed offset (always numeric, never "Z").
std::string format_rfc3339_at_offset(UtcTime t, std::chrono::minutes offset,
                                     FractionDigits digits = FractionDigits::Auto);

// Unix seconds (any value whose year lies in 0000..9999) as RFC 3339 in UTC with whole
// seconds; nullopt outside that span. Serves dates read from foreign databases,
// which may hold values far outside the nanosecond instant's span.
std::optional<std::string> format_unix_seconds_rfc3339(
    std::int64_t unix_seconds, UtcDesignator designator = UtcDesignator::PlusZeroZero);

// ---- Naive date-times ("%Y-%m-%dT%H:%M:%S%.f" without a zone)

// "YYYY-MM-DDThh:mm:ss" with an optional "." and one or more digits (after the ninth
// ignored); nothing may follow. Anything else (a zone suffix, a blank for "T", missing
// seconds, an impossible date) is rejected.
TimeResult<LocalTime> parse_naive_datetime(std::string_view text);
// "YYYY-MM-DDThh:mm:ss" plus the fraction digits asked for (truncated).
std::string format_naive_datetime(LocalTime t, FractionDigits digits = FractionDigits::None);

// ---- Time zones

using TimeZone = const date::time_zone*;

// A zone by its database name ("Europe/London"); error for an unknown name.
TimeResult<TimeZone> find_time_zone(std::string_view name);
// The zone this process runs in: TZ when set (a zone name, optionally with a leading
// ":" or as a path into the zone database; empty means UTC), else the system setting
// (/etc/localtime), else UTC. Read afresh on each call; never null. A TZ value the
// database does not know gives UTC, as the C library does.
TimeZone process_time_zone();

// Offset from UTC in force in `zone` at the instant.
std::chrono::seconds utc_offset_at(UtcTime t, TimeZone zone);
// Wall-clock reading of the instant in `zone`.
LocalTime to_local(UtcTime t, TimeZone zone);

// A wall-clock time that occurs twice (the hour repeated when daylight saving ends).
enum class RepeatedTime {
  // The first occurrence: the offset in force before the change, the earlier instant.
  // The Mac coverage test and the WhatsApp effective-cursor rule read a server time
  // this way.
  Earliest,
  // The second occurrence: the smaller offset, the later instant. The iMessage
  // server-cursor resolution reads it this way.
  Latest,
};

// A wall-clock time that does not occur (the hour skipped when daylight saving starts).
enum class SkippedTime {
  // No conversion: an error. Every cursor rule that reads a server time as local
  // time wants this and then falls back to the plain UTC reading.
  Reject,
  // Apply the offset in force before the gap: the instant lies after the change and
  // reads as the wall-clock time moved forward by the gap (02:30 -> 03:30 in New York).
  ShiftForward,
  // Apply the offset in force after the gap: the instant lies before the change and
  // reads as the wall-clock time moved back by the gap (02:30 -> 01:30 in New York).
  ShiftBackward,
  // The instant of the change itself (02:30 -> 03:00 in New York).
  TransitionPoint,
};

// The UTC instant at which `zone` shows the wall-clock time `local`. Fails only when
// the time is skipped and the policy is Reject, or when the result leaves the
// instant's span.
TimeResult<UtcTime> local_to_utc(LocalTime local, TimeZone zone, RepeatedTime repeated,
                                 SkippedTime skipped);

// RFC 3339 in the offset `zone` has at the instant; fraction by `digits`; a zero
// offset is written "+00:00", never "Z". Offsets with leftover seconds (historical
// local mean time) are cut to whole minutes so the text still names the instant.
std::string format_rfc3339_local(UtcTime t, TimeZone zone,
                                 FractionDigits digits = FractionDigits::Auto);

// Log line stamp: "%Y-%m-%d %H:%M:%S%.3f %:z" in `zone`, e.g. "2025-03-04 13:05:09.123 +01:00".
std::string format_log_timestamp(UtcTime t, TimeZone zone);
// "%Y-%m-%d %H:%M:%S %:z" in `zone`, e.g. "2025-03-04 13:05:09 +01:00".
std::string format_local_seconds_with_offset(UtcTime t, TimeZone zone);
// Compact UTC stamp for file and folder names: "%Y%m%dT%H%M%SZ", e.g. "20250304T081502Z".
std::string format_compact_utc(UtcTime t);

// ---- Apple's time base: dates in the phone's and the Mac's databases count from
// 2001-01-01T00:00:00Z. Older schemas store seconds, the modern Messages schema
// nanoseconds.

inline constexpr std::int64_t kAppleEpochUnixSeconds = 978307200;

enum class AppleDateUnit { Seconds, Nanoseconds };

// Whole Unix seconds of a stored Apple date; nanoseconds are divided by 1e9
// truncating toward zero first. nullopt only when the sum overflows.
std::optional<std::int64_t> apple_to_unix_seconds(std::int64_t value, AppleDateUnit unit);
// The instant of a stored Apple date (whole seconds, see above); nullopt when it lies
// outside the instant's span.
std::optional<UtcTime> apple_to_utc(std::int64_t value, AppleDateUnit unit);

// Whole Unix seconds of an instant (floor: 1969-12-31T23:59:59.5Z gives -1).
std::int64_t unix_seconds(UtcTime t);
// Whole seconds since 2001-01-01T00:00:00Z (fraction dropped as above; negative before).
std::int64_t utc_to_apple_seconds(UtcTime t);
// Apple seconds in nanoseconds, saturating at the 64-bit limits instead of overflowing.
std::int64_t apple_seconds_to_nanos_saturating(std::int64_t apple_seconds);
// An instant as a stored Apple date in the given unit (whole seconds; saturating for
// nanoseconds).
std::int64_t utc_to_apple(UtcTime t, AppleDateUnit unit);

}  // namespace qm::platform
