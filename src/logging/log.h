#pragma once
// The program's structured logger: levels, targets, named fields, a per-target level
// filter, one fixed line format, and a bounded queue emptied by a writer thread into
// daily files. The logging call never touches the disk.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qm::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A value written plainly rather than quoted (paths, versions, errors). Line breaks in
// it are escaped so one event stays one line.
struct Display {
  std::string text;
};
inline Display display(std::string text) {
  return Display{std::move(text)};
}
inline Display display(const char* text) {
  return Display{text};
}
inline Display display(const std::filesystem::path& p) {
  return Display{p.string()};
}

using Value = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string name;
  Value value;

  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, Display v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string n, I v)
      : name(std::move(n)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// True when a line of this level and target would be written (or a test captures it).
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});
void log_record(Record record);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace, t)) log(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug, t)) log(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Info, t)) log(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Warn, t)) log(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Error, t)) log(Level::Error, t, m, f);
}

// --- Level filter -----------------------------------------------------------------
// Comma-separated directives: a plain level ("info") sets the default; "target=level"
// sets the level of a target and of its "::" children (the longest match wins).
class Filter {
 public:
  // Unparsable text gives nullopt.
  static std::optional<Filter> parse(std::string_view spec);
  static Filter info_default();
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int level;  // -1 = off, else Level
  };
  int default_level_ = static_cast<int>(Level::Info);
  std::vector<Directive> directives_;
};

// --- Line format ------------------------------------------------------------------
// One line (without the line feed): local time, level code, user name, user id,
// message and fields, storage URLs masked.
std::string format_line(const Record& r, std::chrono::system_clock::time_point when);
const char* level_code(Level l);

// --- Files ------------------------------------------------------------------------
// "<configuration folder>/Quillmark/logs" (the temporary folder when there is none).
std::filesystem::path log_dir();
// Keeps the 7 newest "quillmark.*" files; returns how many were deleted.
std::uint32_t retention_sweep(const std::filesystem::path& dir);
// "quillmark.YYYY-MM-DD" for the UTC day of `t`.
std::string daily_file_name(std::chrono::system_clock::time_point t);

inline constexpr std::size_t kQueueCapacity = 128000;

struct InitResult {
  std::uint32_t pruned = 0;
};

// Start-up logging: retention sweep, daily file writer on its own thread, filter from
// QUILLMARK_LOG (default "info"). Fails when the folder or the day's file cannot be
// opened, or when logging was already installed.
std::optional<std::string> init(const std::filesystem::path& dir, InitResult* out);
// Replaces the level filter (start-up reads QUILLMARK_LOG; tests set it directly).
void set_filter(const Filter& f);
// Waits until everything queued so far is written (tests, shutdown).
void flush();
// Lines dropped because the queue was full (since start).
std::uint64_t dropped_lines();

// --- Helpers for what others log ----------------------------------------------------
// Masks storage URLs with "[REDACTED_S3_URL]".
std::string redact_s3_urls(std::string_view text);
// True when redact_s3_urls would change the text.
bool has_s3_url(std::string_view text);
// "h_" + lower-case hex SipHash-1-3 (zero keys) of the host name + 0xFF.
std::string hashed_hostname();
std::string host_id_for(std::string_view hostname);
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// --- Tests ------------------------------------------------------------------------
// While alive, every event at every level is also recorded here (whatever the filter).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Records with this message.
  std::vector<Record> find(std::string_view message) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

// The field's value as text (for tests and callers that look at records).
std::string value_text(const Value& v);
const Value* field(const Record& r, std::string_view name);

}  // namespace qm::logging
