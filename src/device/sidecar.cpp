#include "device/sidecar.h"

#include <re2/re2.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "platform/folders.h"
#include "platform/text.h"

namespace qm::device::sidecar {

namespace fs = std::filesystem;
using platform::CancellationToken;
using platform::Child;
using platform::LineReader;
using platform::UniqueFd;

namespace {

constexpr const char* kModuleTarget = "device::sidecar";
constexpr std::size_t kReaderBuffer = 8192;
constexpr std::size_t kMaxSanitizedBytes = 4096;
// Standard error kept for an error message: the newest lines within this many bytes.
constexpr std::size_t kMaxCollectedStderr = 8192;

const RE2& udid_re() {
  static const RE2* re = [] {
    auto* r = new RE2("[0-9a-fA-F]{40}");
    if (!r->ok()) std::abort();
    return r;
  }();
  return *re;
}

const RE2& serial_re() {
  static const RE2* re = [] {
    auto* r = new RE2(R"((?i)(serial(?:number|num|no)?\s*[:=]\s*)([A-Z0-9]{10,14}))");
    if (!r->ok()) std::abort();
    return r;
  }();
  return *re;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The answer rule: an object whose "ok" is the boolean false is a failure.
std::optional<DeviceError> judge_failure(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto ok = v.find("ok");
  if (ok == v.end() || !ok->is_boolean() || ok->get<bool>()) return std::nullopt;
  std::string code = codes::kUnknown, detail;
  if (auto e = v.find("error"); e != v.end() && e->is_string()) code = e->get<std::string>();
  if (auto d = v.find("detail"); d != v.end() && d->is_string()) detail = d->get<std::string>();
  return DeviceError::reported(std::move(code), std::move(detail));
}

// Output readers of one one-shot child, each on its own thread. They stop at the end of
// their pipe or when `stop` is cancelled.
struct OneshotReaders {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  CancellationToken stop;
  std::optional<std::string> last_line;
  std::deque<std::string> stderr_lines;
  std::size_t stderr_bytes = 0;
  std::thread out_thread, err_thread;

  void finish_one() {
    {
      std::lock_guard lock(mu);
      ++done;
    }
    cv.notify_all();
  }

  void start(UniqueFd out, UniqueFd err) {
    out_thread = std::thread([this, fd = std::move(out)]() mutable {
      LineReader reader(std::move(fd), kReaderBuffer);
      std::optional<std::string> last;
      bool broken = false;  // a line that is not UTF-8 ends the answer; the rest is drained
      std::string raw;
      for (;;) {
        const auto st = reader.next_line(raw, &stop);
        if (st != LineReader::Status::Line) break;
        if (broken) continue;
        const bool had_lf = !raw.empty() && raw.back() == '\n';
        if (had_lf) strip_line_end(raw);
        if (!platform::valid_utf8(raw)) {
          broken = true;
          continue;
        }
        if (last) logging::info("sidecar", "", {{"line", sanitize_sidecar_line(*last)}});
        last = raw;
      }
      {
        std::lock_guard lock(mu);
        last_line = std::move(last);
      }
      finish_one();
    });
    err_thread = std::thread([this, fd = std::move(err)]() mutable {
      LineReader reader(std::move(fd), kReaderBuffer);
      while (auto line = next_lossy_line(reader, &stop)) {
        std::string red = sanitize_sidecar_line(*line);
        logging::warn("sidecar", "", {{"stream", "stderr"}, {"line", red}});
        std::lock_guard lock(mu);
        stderr_bytes += red.size() + 1;
        stderr_lines.push_back(std::move(red));
        while (stderr_bytes > kMaxCollectedStderr && stderr_lines.size() > 1) {
          stderr_bytes -= stderr_lines.front().size() + 1;
          stderr_lines.pop_front();
        }
      }
      finish_one();
    });
  }

  // Waits for both readers at most `grace`, then stops them and joins.
  void finish(std::chrono::milliseconds grace) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, grace, [&] { return done == 2; });
    }
    stop.cancel();
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }

  void abandon() {
    stop.cancel();
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }

  std::string stderr_text() const {
    std::string s;
    for (const auto& l : stderr_lines) {
      s += l;
      s += '\n';
    }
    return s;
  }
};

std::string whole_seconds(std::chrono::milliseconds d) {
  return std::to_string(d.count() / 1000);
}

}  // namespace

bool is_transient(const DeviceError& e) {
  return e.is_reported(codes::kLockdowndConnectFailed) ||
         e.is_reported(codes::kDeviceDisconnectedOrTimeout);
}

DeviceResult<fs::path> resolve_binary() {
  const fs::path p = platform::resource_dir() / kSidecarRelativePath;
  std::error_code ec;
  (void)fs::status(p, ec);  // follows links
  if (ec || !fs::exists(p, ec)) return DeviceError::not_found();
  return p;
}

DeviceResult<Json> run_oneshot(const std::vector<std::string>& args,
                               const std::optional<std::string>& stdin_bytes,
                               std::chrono::milliseconds timeout, const Timings& timings,
                               const CancellationToken* cancel) {
  const fs::path exe = QM_TRY(resolve_binary());
  auto spawned =
      Child::spawn(exe, args, stdin_bytes ? platform::StdinMode::Pipe : platform::StdinMode::Null);
  if (!spawned) return DeviceError::spawn_failed(spawned.error());
  std::unique_ptr<Child> child = std::move(spawned).value();

  if (stdin_bytes) {
    UniqueFd in = child->take_stdin();
    std::string data = *stdin_bytes;
    data += '\n';
    const std::error_code ec = platform::write_all(in.get(), data);
    // The input is complete: closing now gives the child its end of input at once.
    in.reset();
    if (ec) return DeviceError::spawn_failed(ec);  // dropping the child kills it
  }

  auto readers = std::make_unique<OneshotReaders>();
  readers->start(child->take_stdout(), child->take_stderr());

  const platform::WaitResult w = child->wait(timeout, cancel);
  switch (w.outcome) {
    case platform::WaitOutcome::Exited:
      break;
    case platform::WaitOutcome::Failed:
      readers->abandon();
      return DeviceError::spawn_failed(w.error);
    case platform::WaitOutcome::Cancelled:
      child->kill_and_reap();
      readers->abandon();
      return DeviceError::cancelled();
    case platform::WaitOutcome::TimedOut: {
      child->kill_and_reap();
      readers->abandon();
      const std::string first = args.empty() ? "?" : args.front();
      return DeviceError::reported(
          codes::kDeviceDisconnectedOrTimeout,
          "sidecar " + first + " timed out after " + whole_seconds(timeout) + "s");
    }
  }

  readers->finish(timings.reader_grace);
  const std::string whole = readers->last_line.value_or("");
  const std::string last(platform::trim_white_space(whole));
  if (last.empty())
    return DeviceError::exited(w.status.code_or_minus_one(), readers->stderr_text());
  auto parsed = platform::parse_json_strict(last);
  if (!parsed) return DeviceError::json_parse(parsed.error().message);
  if (auto failure = judge_failure(*parsed)) return *failure;
  return std::move(parsed).value();
}

namespace {
template <class T>
DeviceResult<T> convert(const Json& v, JsonResult<T> (*from)(const Json&)) {
  auto r = from(v);
  if (!r) return DeviceError::json_parse(r.error().message);
  return std::move(r).value();
}
}  // namespace

DeviceResult<std::vector<std::string>> list_devices(const Timings& t,
                                                    const CancellationToken* cancel) {
  return with_retry<std::vector<std::string>>(
      [&]() -> DeviceResult<std::vector<std::string>> {
        Json v = QM_TRY(run_oneshot({"list"}, std::nullopt, t.list_timeout, t, cancel));
        ListResult r = QM_TRY(convert<ListResult>(v, &ListResult::from_json));
        return std::move(r.udids);
      },
      t.retry_delay, cancel);
}

DeviceResult<DeviceRecord> info(const std::string& udid, const Timings& t,
                                const CancellationToken* cancel) {
  return with_retry<DeviceRecord>(
      [&]() -> DeviceResult<DeviceRecord> {
        Json v =
            QM_TRY(run_oneshot({"info", "--udid", udid}, std::nullopt, t.info_timeout, t, cancel));
        const Json* we = v.is_object() && v.contains("willEncrypt") ? &v["willEncrypt"] : nullptr;
        const Json* pa = v.is_object() && v.contains("paired") ? &v["paired"] : nullptr;
        if (we != nullptr && pa != nullptr && we->is_boolean() && pa->is_boolean()) {
          logging::debug(
              kModuleTarget, "sidecar info",
              {{"udid", udid}, {"will_encrypt", we->get<bool>()}, {"paired", pa->get<bool>()}});
        } else {
          logging::warn(
              kModuleTarget, "sidecar info: willEncrypt/paired missing or wrong type",
              {{"udid", udid}, {"payload", sanitize_sidecar_line(platform::dump_json(v))}});
        }
        return convert<DeviceRecord>(v, &DeviceRecord::from_json);
      },
      t.retry_delay, cancel);
}

DeviceResult<bool> pair(const std::string& udid, const Timings& t,
                        const CancellationToken* cancel) {
  return with_retry<bool>(
      [&]() -> DeviceResult<bool> {
        Json v =
            QM_TRY(run_oneshot({"pair", "--udid", udid}, std::nullopt, t.pair_timeout, t, cancel));
        PairResult r = QM_TRY(convert<PairResult>(v, &PairResult::from_json));
        return r.paired;
      },
      t.retry_delay, cancel);
}

DeviceResult<ValidatePairResult> validate_pair(const std::string& udid, const Timings& t,
                                               const CancellationToken* cancel) {
  return with_retry<ValidatePairResult>(
      [&]() -> DeviceResult<ValidatePairResult> {
        Json v = QM_TRY(run_oneshot({"validate-pair", "--udid", udid}, std::nullopt,
                                    t.validate_pair_timeout, t, cancel));
        return convert<ValidatePairResult>(v, &ValidatePairResult::from_json);
      },
      t.retry_delay, cancel);
}

DeviceResult<CheckEnvResult> check_env(const Timings& t, const CancellationToken* cancel) {
  Json v = QM_TRY(run_oneshot({"check-env"}, std::nullopt, t.check_env_timeout, t, cancel));
  return convert<CheckEnvResult>(v, &CheckEnvResult::from_json);
}

DeviceResult<void> encryption_off(const std::string& udid, const std::string& password,
                                  const Timings& t, const CancellationToken* cancel) {
  auto r = run_oneshot({"encryption-off", "--udid", udid, "--password-stdin"}, password,
                       t.encryption_off_timeout, t, cancel);
  if (!r) return r.release_error();
  return {};
}

DeviceResult<std::unique_ptr<Child>> spawn_backup(const std::string& udid, const std::string& dir,
                                                  bool full) {
  const fs::path exe = QM_TRY(resolve_binary());
  std::vector<std::string> args = {"backup", "--udid", udid, "--dir", dir};
  if (full) args.push_back("--full");
  auto spawned = Child::spawn(exe, args, platform::StdinMode::Null);
  if (!spawned) return DeviceError::spawn_failed(spawned.error());
  return std::move(spawned).value();
}

// ---- Standard-error tail

void StderrTail::push(std::string redacted_line) {
  std::lock_guard lock(mu_);
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(redacted_line));
}

std::string StderrTail::read() const {
  std::lock_guard lock(mu_);
  std::string s;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) s += '\n';
    s += lines_[i];
  }
  return s;
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void drain_stderr(UniqueFd stderr_fd, StderrTail& tail, const CancellationToken* cancel) {
  LineReader reader(std::move(stderr_fd), kReaderBuffer);
  while (auto line = next_lossy_line(reader, cancel)) {
    std::string red = sanitize_sidecar_line(*line);
    logging::warn("sidecar", "", {{"stream", "stderr"}, {"line", red}});
    tail.push(std::move(red));
  }
}

// ---- Lines and redaction

void strip_line_end(std::string& line) {
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
}

std::optional<std::string> next_lossy_line(LineReader& reader, const CancellationToken* cancel) {
  std::string raw;
  if (reader.next_line(raw, cancel) != LineReader::Status::Line) return std::nullopt;
  strip_line_end(raw);
  return platform::utf8_lossy(raw);
}

std::string sanitize_sidecar_line(std::string_view line) {
  std::string s(line);
  RE2::GlobalReplace(&s, udid_re(), "<UDID_REDACTED>");
  RE2::GlobalReplace(&s, serial_re(), "\\1<SERIAL_REDACTED>");
  if (auto home = platform::home_dir()) {
    const std::string h = platform::utf8_lossy(home->string());
    // A home of "/" would turn every slash into "~"; such a home hides nothing.
    if (!h.empty() && h != "/") replace_all(s, h, "~");
  }
  if (const char* up = std::getenv("USERPROFILE");
      up != nullptr && *up != '\0' && platform::valid_utf8(up)) {
    replace_all(s, up, "~");
  }
  if (s.size() > kMaxSanitizedBytes) {
    std::size_t cut = kMaxSanitizedBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    s += " <\u2026truncated>";
  }
  return s;
}

}  // namespace qm::device::sidecar
