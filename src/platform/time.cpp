#include "platform/time.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

namespace qm::platform {

namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct Civil {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
};

TimeError err(std::string_view what, std::string_view why) {
  return TimeError{std::string(what) + ": " + std::string(why)};
}

bool read_digits(std::string_view t, std::size_t& pos, int count, int& out) {
  if (pos + static_cast<std::size_t>(count) > t.size()) return false;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const char c = t[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(count);
  out = v;
  return true;
}

bool expect_char(std::string_view t, std::size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

// Date, separator, time and optional fraction. `lenient_separator` admits "t" and a
// blank besides "T", which RFC 3339 allows.
TimeResult<Civil> parse_civil(std::string_view t, std::size_t& pos, bool lenient_separator,
                              std::string_view what) {
  Civil c;
  int month = 0, day = 0;
  if (!read_digits(t, pos, 4, c.year) || !expect_char(t, pos, '-') ||
      !read_digits(t, pos, 2, month) || !expect_char(t, pos, '-') || !read_digits(t, pos, 2, day))
    return err(what, "malformed date");
  if (pos >= t.size()) return err(what, "missing time");
  const char sep = t[pos];
  if (!(sep == 'T' || (lenient_separator && (sep == 't' || sep == ' '))))
    return err(what, "malformed date-time separator");
  ++pos;
  if (!read_digits(t, pos, 2, c.hour) || !expect_char(t, pos, ':') ||
      !read_digits(t, pos, 2, c.minute) || !expect_char(t, pos, ':') ||
      !read_digits(t, pos, 2, c.second))
    return err(what, "malformed time");
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t frac = 0;
    int used = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      if (used < 9) {
        frac = frac * 10 + (t[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return err(what, "empty fraction of a second");
    for (; used < 9; ++used) frac *= 10;
    c.nanos = frac;
  }
  c.month = static_cast<unsigned>(month);
  c.day = static_cast<unsigned>(day);
  const date::year_month_day ymd{date::year{c.year}, date::month{c.month}, date::day{c.day}};
  if (!ymd.ok()) return err(what, "impossible date");
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return err(what, "impossible time of day");
  return c;
}

// Seconds since 1970-01-01T00:00:00 of the civil fields (years 0..9999 always fit).
std::int64_t civil_seconds(const Civil& c) {
  const date::sys_days days{
      date::year_month_day{date::year{c.year}, date::month{c.month}, date::day{c.day}}};
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + c.hour * 3600 +
         c.minute * 60 + c.second;
}

// secs * 1e9 + nanos without overflow, or nullopt.
std::optional<std::int64_t> to_nanos(std::int64_t secs, std::int64_t nanos) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &r)) return std::nullopt;
  if (__builtin_add_overflow(r, nanos, &r)) return std::nullopt;
  return r;
}

struct Fields {
  int year;
  unsigned month, day;
  long hour, minute, second;
  std::int64_t nanos;
};

// Calendar fields of a count of nanoseconds since 1970-01-01T00:00:00 (any zone).
Fields fields_of(std::int64_t since_epoch_ns) {
  // Whole days and the time into the day by integer division: the day's start as a count
  // of nanoseconds does not fit for the first and last days an instant can hold.
  constexpr std::int64_t kNanosPerDay = 86400 * kNanosPerSecond;
  std::int64_t days = since_epoch_ns / kNanosPerDay;
  std::int64_t into_day = since_epoch_ns % kNanosPerDay;
  if (into_day < 0) {
    into_day += kNanosPerDay;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const std::int64_t secs = into_day / kNanosPerSecond;
  Fields f{};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<long>(secs / 3600);
  f.minute = static_cast<long>((secs / 60) % 60);
  f.second = static_cast<long>(secs % 60);
  f.nanos = into_day % kNanosPerSecond;
  return f;
}

// The digits of `v` (>= 0) at `out`, left-padded with zeros to `width`. Message dates
// are written by the hundred thousand in a run: no printf.
void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int k = n; k < width; ++k) out += '0';
  while (n > 0) out += buf[--n];
}

void append_fraction(std::string& out, std::int64_t nanos, FractionDigits digits) {
  int count = 0;
  switch (digits) {
    case FractionDigits::None:
      count = 0;
      break;
    case FractionDigits::Milli:
      count = 3;
      break;
    case FractionDigits::Micro:
      count = 6;
      break;
    case FractionDigits::Nano:
      count = 9;
      break;
    case FractionDigits::Auto:
      if (nanos == 0)
        count = 0;
      else if (nanos % 1'000'000 == 0)
        count = 3;
      else if (nanos % 1'000 == 0)
        count = 6;
      else
        count = 9;
      break;
  }
  if (count == 0) return;
  std::uint64_t v = static_cast<std::uint64_t>(nanos);
  for (int k = count; k < 9; ++k) v /= 10;
  out += '.';
  append_padded(out, v, count);
}

// "YYYY-MM-DD<separator>hh:mm:ss"; a year before 0 is written with its sign.
void append_date_time(std::string& out, const Fields& f, char separator) {
  if (f.year < 0) out += '-';
  append_padded(out, static_cast<std::uint64_t>(std::abs(static_cast<long>(f.year))),
                f.year < 0 ? 3 : 4);
  out += '-';
  append_padded(out, f.month, 2);
  out += '-';
  append_padded(out, f.day, 2);
  out += separator;
  append_padded(out, static_cast<std::uint64_t>(f.hour), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(f.minute), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(f.second), 2);
}

std::string date_time_text(const Fields& f, char separator) {
  std::string out;
  append_date_time(out, f, separator);
  return out;
}

std::string fraction_text(std::int64_t nanos, FractionDigits digits) {
  std::string out;
  append_fraction(out, nanos, digits);
  return out;
}

void append_offset(std::string& out, minutes offset) {
  const long total = static_cast<long>(offset.count());
  const long a = std::labs(total);
  out += total < 0 ? '-' : '+';
  append_padded(out, static_cast<std::uint64_t>(a / 60), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(a % 60), 2);
}

std::string offset_text(minutes offset) {
  std::string out;
  append_offset(out, offset);
  return out;
}

// The instant shifted by `offset` for display, or nullopt at the very edges of the span.
std::optional<std::int64_t> shifted(UtcTime t, minutes offset) {
  std::int64_t r = 0;
  const std::int64_t delta = static_cast<std::int64_t>(offset.count()) * 60 * kNanosPerSecond;
  if (__builtin_add_overflow(t.time_since_epoch().count(), delta, &r)) return std::nullopt;
  return r;
}

minutes whole_minutes(seconds offset) {
  return std::chrono::duration_cast<minutes>(offset);
}

TimeZone utc_zone() {
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("Etc/UTC");
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

// ---- RFC 3339

namespace {

// Well-formed RFC 3339 text as Unix seconds and nanoseconds (years 0..9999 always fit),
// before it is held as an instant.
struct Rfc3339Parts {
  std::int64_t unix_seconds = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;
};

constexpr std::string_view kRfc3339 = "invalid RFC 3339 date-time";

TimeResult<Rfc3339Parts> parse_rfc3339_parts(std::string_view text) {
  constexpr std::string_view what = kRfc3339;
  std::size_t pos = 0;
  const Civil c = QM_TRY(parse_civil(text, pos, /*lenient_separator=*/true, what));
  if (pos >= text.size()) return err(what, "missing UTC offset");
  int offset_minutes = 0;
  const char z = text[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect_char(text, pos, ':') ||
        !read_digits(text, pos, 2, om))
      return err(what, "malformed UTC offset");
    if (oh > 23 || om > 59) return err(what, "UTC offset out of range");
    offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return err(what, "malformed UTC offset");
  }
  if (pos != text.size()) return err(what, "trailing characters");
  return Rfc3339Parts{civil_seconds(c) - static_cast<std::int64_t>(offset_minutes) * 60, c.nanos,
                      offset_minutes};
}

}  // namespace

TimeResult<OffsetDateTime> parse_rfc3339_with_offset(std::string_view text) {
  const Rfc3339Parts p = QM_TRY(parse_rfc3339_parts(text));
  const auto ns = to_nanos(p.unix_seconds, p.nanos);
  if (!ns) return err(kRfc3339, "outside the supported range");
  return OffsetDateTime{UtcTime{nanoseconds{*ns}}, minutes{p.offset_minutes}};
}

TimeResult<UtcTime> parse_rfc3339_clamped(std::string_view text) {
  const Rfc3339Parts p = QM_TRY(parse_rfc3339_parts(text));
  if (const auto ns = to_nanos(p.unix_seconds, p.nanos)) return UtcTime{nanoseconds{*ns}};
  return p.unix_seconds < 0 ? UtcTime::min() : UtcTime::max();
}

TimeResult<UtcTime> parse_rfc3339(std::string_view text) {
  const OffsetDateTime odt = QM_TRY(parse_rfc3339_with_offset(text));
  return odt.utc;
}

std::string format_rfc3339_utc(UtcTime t, FractionDigits digits, UtcDesignator designator) {
  const Fields f = fields_of(t.time_since_epoch().count());
  std::string out;
  out.reserve(36);
  append_date_time(out, f, 'T');
  append_fraction(out, f.nanos, digits);
  out += designator == UtcDesignator::Z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339_at_offset(UtcTime t, minutes offset, FractionDigits digits) {
  const auto local = shifted(t, offset);
  if (!local) {
    // At the edge of the span the shifted reading cannot be held; the same instant
    // written in UTC is still correct.
    return format_rfc3339_utc(t, digits, UtcDesignator::PlusZeroZero);
  }
  const Fields f = fields_of(*local);
  std::string out;
  out.reserve(36);
  append_date_time(out, f, 'T');
  append_fraction(out, f.nanos, digits);
  append_offset(out, offset);
  return out;
}

std::optional<std::string> format_unix_seconds_rfc3339(std::int64_t unix_seconds,
                                                       UtcDesignator designator) {
  constexpr std::int64_t kYear0 = -62167219200;        // 0000-01-01T00:00:00Z
  constexpr std::int64_t kYear9999End = 253402300799;  // 9999-12-31T23:59:59Z
  if (unix_seconds < kYear0 || unix_seconds > kYear9999End) return std::nullopt;
  std::int64_t day = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --day;
  }
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(day)}}};
  Fields f{};
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<long>(rem / 3600);
  f.minute = static_cast<long>((rem / 60) % 60);
  f.second = static_cast<long>(rem % 60);
  return date_time_text(f, 'T') + (designator == UtcDesignator::Z ? "Z" : "+00:00");
}

// ---- Naive date-times

TimeResult<LocalTime> parse_naive_datetime(std::string_view text) {
  constexpr std::string_view what = "invalid date-time";
  std::size_t pos = 0;
  const Civil c = QM_TRY(parse_civil(text, pos, /*lenient_separator=*/false, what));
  if (pos != text.size()) return err(what, "trailing characters");
  const auto ns = to_nanos(civil_seconds(c), c.nanos);
  if (!ns) return err(what, "outside the supported range");
  return LocalTime{nanoseconds{*ns}};
}

std::string format_naive_datetime(LocalTime t, FractionDigits digits) {
  const Fields f = fields_of(t.time_since_epoch().count());
  return date_time_text(f, 'T') + fraction_text(f.nanos, digits);
}

// ---- Time zones

TimeResult<TimeZone> find_time_zone(std::string_view name) {
  try {
    return date::locate_zone(std::string(name));
  } catch (const std::exception& e) {
    return TimeError{"unknown time zone \"" + std::string(name) + "\": " + e.what()};
  }
}

TimeZone process_time_zone() {
  const char* env = std::getenv("TZ");
  if (env == nullptr) {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return utc_zone();
    }
  }
  std::string_view name(env);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return utc_zone();
  for (std::string_view prefix : {"/usr/share/zoneinfo/posix/", "/usr/share/zoneinfo/"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  auto zone = find_time_zone(name);
  if (zone) return *zone;
  return utc_zone();
}

std::chrono::seconds utc_offset_at(UtcTime t, TimeZone zone) {
  if (zone == nullptr) return seconds{0};
  try {
    return zone->get_info(date::floor<seconds>(t)).offset;
  } catch (const std::exception&) {
    return seconds{0};
  }
}

LocalTime to_local(UtcTime t, TimeZone zone) {
  const auto off = utc_offset_at(t, zone);
  std::int64_t r = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), off.count() * kNanosPerSecond, &r))
    r = t.time_since_epoch().count();
  return LocalTime{nanoseconds{r}};
}

TimeResult<UtcTime> local_to_utc(LocalTime local, TimeZone zone, RepeatedTime repeated,
                                 SkippedTime skipped) {
  constexpr std::string_view what = "local time conversion";
  if (zone == nullptr) return UtcTime{local.time_since_epoch()};
  date::local_info info;
  try {
    info = zone->get_info(date::floor<seconds>(local));
  } catch (const std::exception& e) {
    return err(what, e.what());
  }
  const auto minus_offset = [&](seconds offset) -> TimeResult<UtcTime> {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(local.time_since_epoch().count(), offset.count() * kNanosPerSecond,
                               &r))
      return err(what, "outside the supported range");
    return UtcTime{nanoseconds{r}};
  };
  switch (info.result) {
    case date::local_info::unique:
      return minus_offset(info.first.offset);
    case date::local_info::ambiguous:
      // first: the period before the clocks went back (larger offset, earlier instant).
      return minus_offset(repeated == RepeatedTime::Earliest ? info.first.offset
                                                             : info.second.offset);
    case date::local_info::nonexistent:
      switch (skipped) {
        case SkippedTime::Reject:
          return err(
              what,
              "the wall-clock time does not exist in this time zone (skipped by a clock change)");
        case SkippedTime::ShiftForward:
          return minus_offset(info.first.offset);
        case SkippedTime::ShiftBackward:
          return minus_offset(info.second.offset);
        case SkippedTime::TransitionPoint: {
          const auto s = info.first.end.time_since_epoch().count();
          const auto ns = to_nanos(s, 0);
          if (!ns) return err(what, "outside the supported range");
          return UtcTime{nanoseconds{*ns}};
        }
      }
      break;
  }
  return err(what, "unexpected zone answer");
}

std::string format_rfc3339_local(UtcTime t, TimeZone zone, FractionDigits digits) {
  return format_rfc3339_at_offset(t, whole_minutes(utc_offset_at(t, zone)), digits);
}

std::string format_log_timestamp(UtcTime t, TimeZone zone) {
  const minutes off = whole_minutes(utc_offset_at(t, zone));
  const auto local = shifted(t, off);
  const Fields f = fields_of(local ? *local : t.time_since_epoch().count());
  return date_time_text(f, ' ') + fraction_text(f.nanos, FractionDigits::Milli) + " " +
         offset_text(local ? off : minutes{0});
}

std::string format_local_seconds_with_offset(UtcTime t, TimeZone zone) {
  const minutes off = whole_minutes(utc_offset_at(t, zone));
  const auto local = shifted(t, off);
  const Fields f = fields_of(local ? *local : t.time_since_epoch().count());
  return date_time_text(f, ' ') + " " + offset_text(local ? off : minutes{0});
}

std::string format_compact_utc(UtcTime t) {
  const Fields f = fields_of(t.time_since_epoch().count());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02ldZ", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return buf;
}

// ---- Apple's time base

std::optional<std::int64_t> apple_to_unix_seconds(std::int64_t value, AppleDateUnit unit) {
  const std::int64_t secs = unit == AppleDateUnit::Nanoseconds ? value / kNanosPerSecond : value;
  std::int64_t r = 0;
  if (__builtin_add_overflow(secs, kAppleEpochUnixSeconds, &r)) return std::nullopt;
  return r;
}

std::optional<UtcTime> apple_to_utc(std::int64_t value, AppleDateUnit unit) {
  const auto secs = apple_to_unix_seconds(value, unit);
  if (!secs) return std::nullopt;
  const auto ns = to_nanos(*secs, 0);
  if (!ns) return std::nullopt;
  return UtcTime{nanoseconds{*ns}};
}

std::int64_t unix_seconds(UtcTime t) {
  return date::floor<seconds>(t).time_since_epoch().count();
}

std::int64_t utc_to_apple_seconds(UtcTime t) {
  return unix_seconds(t) - kAppleEpochUnixSeconds;
}

std::int64_t apple_seconds_to_nanos_saturating(std::int64_t apple_seconds) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(apple_seconds, kNanosPerSecond, &r))
    return apple_seconds < 0 ? std::numeric_limits<std::int64_t>::min()
                             : std::numeric_limits<std::int64_t>::max();
  return r;
}

std::int64_t utc_to_apple(UtcTime t, AppleDateUnit unit) {
  const std::int64_t s = utc_to_apple_seconds(t);
  return unit == AppleDateUnit::Nanoseconds ? apple_seconds_to_nanos_saturating(s) : s;
}

}  // namespace qm::platform
