#include "logging/log.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/user_slot.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace qm::logging {
namespace fs = std::filesystem;
using std::chrono::system_clock;

// ---------------------------------------------------------------------------------
// Filter

namespace {

std::optional<int> parse_level(std::string_view s) {
  const std::string l = platform::to_lower_ascii(s);
  if (l == "trace") return 0;
  if (l == "debug") return 1;
  if (l == "info") return 2;
  if (l == "warn" || l == "warning") return 3;
  if (l == "error") return 4;
  if (l == "off") return 5;
  return std::nullopt;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  bool any = false;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view part = platform::trim_ascii(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.default_level_ = *lvl;
      } else {
        // A bare target enables everything for it.
        f.directives_.push_back({std::string(part), 0});
      }
    } else {
      auto target = platform::trim_ascii(part.substr(0, eq));
      auto lvl = parse_level(platform::trim_ascii(part.substr(eq + 1)));
      if (target.empty() || !lvl) return std::nullopt;
      f.directives_.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::info_default() {
  return Filter{};
}

bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = default_level_;
  size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    bool hit = target == d.target || (target.size() > d.target.size() + 1 &&
                                      target.substr(0, d.target.size()) == d.target &&
                                      target.substr(d.target.size(), 2) == "::");
    if (hit && (!matched || d.target.size() >= best)) {
      threshold = d.level;
      best = d.target.size();
      matched = true;
    }
  }
  return static_cast<int>(level) >= threshold;
}

// ---------------------------------------------------------------------------------
// Line format

const char* level_code(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRC";
    case Level::Debug:
      return "DBG";
    case Level::Info:
      return "INF";
    case Level::Warn:
      return "WRN";
    case Level::Error:
      return "ERR";
  }
  return "INF";
}

namespace {

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Plain values stay on one line.
void append_plain(std::string& out, std::string_view s) {
  for (char ch : s) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else {
      out.push_back(ch);
    }
  }
}

void append_value(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, x);
        } else if constexpr (std::is_same_v<T, Display>) {
          append_plain(out, x.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          out += fmt::format("{}", x);
        }
      },
      v);
}

std::string local_timestamp(system_clock::time_point when) {
  auto secs = system_clock::to_time_t(when);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sign,
                     off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string format_line(const Record& r, system_clock::time_point when) {
  std::string out = local_timestamp(when);
  out += " [";
  out += level_code(r.level);
  out += "] [";
  out += user_slot::name_text();
  out += "] [";
  out += user_slot::id_text();
  out += "] ";
  std::string body;
  body.reserve(r.message.size() + 32 * r.fields.size());
  body += r.message;
  for (const auto& f : r.fields) {
    std::string_view name = f.name;
    if (name.starts_with("log.")) continue;
    if (name.starts_with("r#")) name.remove_prefix(2);
    if (!body.empty()) body.push_back(' ');
    body += name;
    body.push_back('=');
    append_value(body, f.value);
  }
  if (has_s3_url(body)) {
    out += redact_s3_urls(body);
  } else {
    out += body;
  }
  return out;
}

std::string value_text(const Value& v) {
  std::string out;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  append_value(out, v);
  return out;
}

const Value* field(const Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------
// Files

fs::path log_dir() {
  if (auto c = platform::config_dir()) return *c / "Quillmark" / "logs";
  return platform::temp_dir();
}

std::string daily_file_name(system_clock::time_point t) {
  auto secs = system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("quillmark.{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::uint32_t retention_sweep(const fs::path& dir) {
  struct Candidate {
    fs::path path;
    struct timespec mtime;
    size_t order;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  size_t order = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < 10 || !name.starts_with("quillmark.")) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    candidates.push_back({it->path(), st.st_mtim, order++});
  }
  constexpr size_t kKeep = 7;
  if (candidates.size() <= kKeep) return 0;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
                     return a.mtime.tv_nsec > b.mtime.tv_nsec;
                   });
  std::uint32_t deleted = 0;
  for (size_t i = kKeep; i < candidates.size(); ++i) {
    if (::unlink(candidates[i].path.c_str()) == 0) ++deleted;
  }
  return deleted;
}

// ---------------------------------------------------------------------------------
// Writer and dispatch

struct Capture::Sink {
  std::mutex mu;
  std::vector<Record> records;
};

namespace {

class Writer {
 public:
  Writer(fs::path dir, std::FILE* file, std::string name)
      : dir_(std::move(dir)), file_(file), name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
  }

  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kQueueCapacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(line));
      ++enqueued_;
    }
    cv_.notify_one();
  }

  void flush() {
    std::unique_lock lock(mu_);
    auto target = enqueued_;
    done_cv_.wait(lock, [&] { return written_ >= target; });
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        batch.swap(queue_);
      }
      roll_if_needed();
      for (auto& line : batch) {
        if (file_ != nullptr) {
          std::fwrite(line.data(), 1, line.size(), file_);
          std::fputc('\n', file_);
        }
      }
      if (file_ != nullptr) std::fflush(file_);
      {
        std::lock_guard lock(mu_);
        written_ += batch.size();
      }
      batch.clear();
      done_cv_.notify_all();
    }
  }

  // A new file at the first line after UTC midnight.
  void roll_if_needed() {
    std::string name = daily_file_name(system_clock::now());
    if (name == name_) return;
    std::FILE* next = platform::open_private_file(dir_ / name, true);
    if (next == nullptr) return;  // keep writing to the old day's file
    if (file_ != nullptr) std::fclose(file_);
    file_ = next;
    name_ = std::move(name);
  }

  fs::path dir_;
  std::FILE* file_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

std::atomic<int> g_capturing{0};
std::mutex g_capture_mu;
std::vector<std::shared_ptr<Capture::Sink>> g_captures;

std::atomic<Writer*> g_writer{nullptr};  // set once, lives until the process ends
std::atomic<const Filter*> g_filter{nullptr};

const Filter& current_filter() {
  static const Filter fallback = Filter::info_default();
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr ? *f : fallback;
}

}  // namespace

void set_filter(const Filter& f) {
  // Filters are tiny and set once or twice per process; the old one is kept alive so a
  // concurrent reader never sees it freed.
  g_filter.store(new Filter(f), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  if (g_capturing.load(std::memory_order_relaxed) > 0) return true;
  if (g_writer.load(std::memory_order_acquire) == nullptr) return false;
  return current_filter().enabled(level, target);
}

void log_record(Record r) {
  if (g_capturing.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g_capture_mu);
    for (auto& sink : g_captures) {
      std::lock_guard data(sink->mu);
      sink->records.push_back(r);
    }
  }
  Writer* w = g_writer.load(std::memory_order_acquire);
  if (w == nullptr || !current_filter().enabled(r.level, r.target)) return;
  w->push(format_line(r, system_clock::now()));
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  log_record(Record{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

std::optional<std::string> init(const fs::path& dir, InitResult* out) {
  if (g_writer.load() != nullptr) return "logging is already installed";
  // The lines hold names, numbers and the e-mail address: only their owner reads them.
  if (auto made = platform::create_private_dirs(dir); !made)
    return "cannot create log folder " + dir.string() + ": " + made.error().message();
  std::uint32_t pruned = retention_sweep(dir);
  std::string name = daily_file_name(system_clock::now());
  std::FILE* file = platform::open_private_file(dir / name, true);
  if (file == nullptr)
    return "cannot open log file " + (dir / name).string() + ": " + std::strerror(errno);
  const char* spec = std::getenv("QUILLMARK_LOG");
  std::optional<Filter> filter = spec ? Filter::parse(spec) : std::nullopt;
  set_filter(filter.value_or(Filter::info_default()));
  Writer* expected = nullptr;
  auto* w = new Writer(dir, file, name);
  if (!g_writer.compare_exchange_strong(expected, w)) {
    // Another thread won; ours can never be used. Leak it rather than join a thread
    // that waits forever.
    return "logging is already installed";
  }
  if (out != nullptr) out->pruned = pruned;
  return std::nullopt;
}

void flush() {
  if (Writer* w = g_writer.load(std::memory_order_acquire)) w->flush();
}

std::uint64_t dropped_lines() {
  Writer* w = g_writer.load(std::memory_order_acquire);
  return w != nullptr ? w->dropped() : 0;
}

// ---------------------------------------------------------------------------------
// Capture (tests)

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  std::lock_guard lock(g_capture_mu);
  g_captures.push_back(sink_);
  g_capturing.fetch_add(1);
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mu);
  std::erase(g_captures, sink_);
  g_capturing.fetch_sub(1);
}

std::vector<Record> Capture::records() const {
  std::lock_guard data(sink_->mu);
  return sink_->records;
}

std::vector<Record> Capture::find(std::string_view message) const {
  std::vector<Record> out;
  for (auto& r : records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard data(sink_->mu);
  sink_->records.clear();
}

}  // namespace qm::logging
