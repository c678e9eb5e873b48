#pragma once
// The sidecar client: every phone operation is one run of the device-access program,
// started from an argument vector (never a shell), answering one JSON value as the
// last line of its standard output, with diagnostics on standard error.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/models.h"
#include "logging/log.h"
#include "platform/cancel.h"
#include "platform/process.h"

namespace qm::device::sidecar {

// Where the sidecar lives inside the resource folder. Only the x64 build is started.
inline constexpr const char* kSidecarRelativePath =
    "sidecars/quillmark-sidecar-x64/quillmark-sidecar";

std::string sanitize_sidecar_line(std::string_view line);

// Time-outs and pauses; tests shorten them.
struct Timings {
  std::chrono::milliseconds retry_delay{2000};
  std::chrono::milliseconds list_timeout{30'000};
  std::chrono::milliseconds info_timeout{30'000};
  std::chrono::milliseconds pair_timeout{120'000};
  std::chrono::milliseconds validate_pair_timeout{30'000};
  std::chrono::milliseconds check_env_timeout{30'000};
  std::chrono::milliseconds encryption_off_timeout{180'000};
  // How long the output readers may take after the child exited before they are
  // stopped (a grandchild holding the pipes open must not hang the operation).
  std::chrono::milliseconds reader_grace{5'000};
};

// Absolute path of the executable, or NotFound.
DeviceResult<std::filesystem::path> resolve_binary();

// Runs one operation: args after the executable, optional bytes on standard input
// (followed by one line feed), bounded by `timeout`. A cancelled token kills the child
// and gives DeviceError::Cancelled.
DeviceResult<Json> run_oneshot(const std::vector<std::string>& args,
                               const std::optional<std::string>& stdin_bytes,
                               std::chrono::milliseconds timeout, const Timings& timings = {},
                               const platform::CancellationToken* cancel = nullptr);

// True for the two codes of a dropped link or a time-out, which get one more try.
bool is_transient(const DeviceError& e);

// Runs `op`; after one of the two transient failures waits `delay` and runs it once
// more, returning that second result whatever it is. Cancellation during the pause
// gives DeviceError::Cancelled.
template <class T>
DeviceResult<T> with_retry(const std::function<DeviceResult<T>()>& op,
                           std::chrono::milliseconds delay,
                           const platform::CancellationToken* cancel = nullptr) {
  DeviceResult<T> first = op();
  if (first.has_value() || !is_transient(first.error())) return first;
  logging::warn("sidecar", "transient sidecar error \u2014 retrying once after 2s",
                {{"error_code", first.error().code()},
                 {"detail", sanitize_sidecar_line(first.error().detail())},
                 {"attempt", 1},
                 {"max_attempts", 2},
                 {"retry_delay_ms", static_cast<std::int64_t>(delay.count())}});
  if (cancel != nullptr) {
    if (!cancel->sleep_for(delay)) return DeviceError::cancelled();
  } else {
    platform::CancellationToken never;
    never.sleep_for(delay);
  }
  return op();
}

// The operations (each with its own time-out from `t`); the first four retry once.
DeviceResult<std::vector<std::string>> list_devices(
    const Timings& t = {}, const platform::CancellationToken* cancel = nullptr);
DeviceResult<DeviceRecord> info(const std::string& udid, const Timings& t = {},
                                const platform::CancellationToken* cancel = nullptr);
DeviceResult<bool> pair(const std::string& udid, const Timings& t = {},
                        const platform::CancellationToken* cancel = nullptr);
DeviceResult<ValidatePairResult> validate_pair(const std::string& udid, const Timings& t = {},
                                               const platform::CancellationToken* cancel = nullptr);
DeviceResult<CheckEnvResult> check_env(const Timings& t = {},
                                       const platform::CancellationToken* cancel = nullptr);
// The password goes to standard input, never on the command line.
DeviceResult<void> encryption_off(const std::string& udid, const std::string& password,
                                  const Timings& t = {},
                                  const platform::CancellationToken* cancel = nullptr);

// Starts the long-running backup child ("--full" only when `full`).
DeviceResult<std::unique_ptr<platform::Child>> spawn_backup(const std::string& udid,
                                                            const std::string& dir, bool full);

// The last 20 redacted standard-error lines of a backup run, shared by its drains and
// the runner.
class StderrTail {
 public:
  static constexpr std::size_t kMaxLines = 20;
  void push(std::string redacted_line);
  // The kept lines, oldest first, joined with line feeds.
  std::string read() const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// Reads `stderr_fd` to its end (or until `cancel`), logging and keeping each line
// (redacted) in `tail`.
void drain_stderr(platform::UniqueFd stderr_fd, StderrTail& tail,
                  const platform::CancellationToken* cancel = nullptr);

// The next line of a child's output with invalid UTF-8 replaced by U+FFFD, or nullopt
// at the end of the output (or on a read error). One line feed, and only then one
// carriage return before it, is removed.
std::optional<std::string> next_lossy_line(platform::LineReader& reader,
                                           const platform::CancellationToken* cancel = nullptr);

// The redacted copy of one line of sidecar output: UDIDs, serial numbers and the home
// folder masked, cut to 4096 bytes (at a character boundary) plus " <…truncated>".
std::string sanitize_sidecar_line(std::string_view line);

// Removes one trailing "\n" and then one "\r" before it.
void strip_line_end(std::string& line);

}  // namespace qm::device::sidecar
