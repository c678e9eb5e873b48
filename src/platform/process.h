#pragma once
// Child processes: started with posix_spawn from an argument vector (never a shell),
// with piped standard streams, waits bounded by a time-out and a cancellation token,
// and a reaper so that no child is left as a zombie. A child whose handle is dropped
// before it was reaped is killed and reaped in the background.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/cancel.h"
#include "platform/expected.h"

namespace qm::platform {

// Process-wide set-up of the platform layer: ignores SIGPIPE, so a write to a pipe
// whose reader is gone fails with EPIPE instead of ending the program. Idempotent.
void platform_init();

// Hands the allocator's free pages (of every thread's heap) back to the system: a large
// block freed inside a heap otherwise stays resident for the rest of the process.
void return_free_memory();

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`; a write that accepts no bytes is an error (EPIPE when the
// reader is gone).
std::error_code write_all(int fd, std::string_view data);

// Reads lines (raw bytes, without the line feed) from a pipe through a buffer of
// `buffer_size` bytes. Reads wait at most until a deadline and end early when the
// token given to next_line is cancelled.
class LineReader {
 public:
  enum class Status { Line, Eof, Error, Timeout, Cancelled };

  explicit LineReader(UniqueFd fd, std::size_t buffer_size = 8192);

  // The next line into `out`, including its trailing "\n" when there was one (so the
  // caller can tell a final line without a line feed). `deadline` nullopt: no limit.
  Status next_line(std::string& out, const CancellationToken* cancel = nullptr,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  std::error_code last_error() const { return error_; }
  int fd() const { return fd_.get(); }

 private:
  Status fill(const CancellationToken* cancel,
              std::optional<std::chrono::steady_clock::time_point> deadline);

  UniqueFd fd_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::error_code error_;
  std::string partial_;  // a line begun before a time-out or cancellation
};

enum class StdinMode {
  Null,  // the null device
  Pipe,  // a pipe the caller writes to (take_stdin)
};

struct ExitStatus {
  // The exit code when the child exited normally; nullopt when a signal ended it.
  std::optional<int> code;
  int signal = 0;
  // The exit code, or -1 when a signal ended the child.
  int code_or_minus_one() const { return code ? *code : -1; }
};

enum class WaitOutcome { Exited, TimedOut, Cancelled, Failed };

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::Failed;
  ExitStatus status;      // Exited
  std::error_code error;  // Failed
};

class Child {
 public:
  // Starts `exe` with `args` after it. The child inherits the environment and the
  // working folder; standard output and standard error are pipes.
  static Expected<std::unique_ptr<Child>, std::error_code> spawn(
      const std::filesystem::path& exe, const std::vector<std::string>& args, StdinMode stdin_mode);
  // Kills (when still running) and hands the child to the reaper without waiting.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The pipes; each can be taken once (an invalid descriptor afterwards).
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Sends SIGKILL without waiting. No error when the child has already exited but was
  // not reaped yet; ESRCH once it was reaped.
  std::error_code kill();
  // Waits for the exit, at most `timeout` (nullopt: no limit) and until `cancel`.
  WaitResult wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                  const CancellationToken* cancel = nullptr);
  // Kill, then wait until reaped.
  std::error_code kill_and_reap();
  bool reaped() const;

 private:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  // Reaps without blocking; true when the child is gone (status filled).
  bool try_reap_locked(ExitStatus& st, std::error_code& ec);

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  mutable std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

// Number of children handed to the background reaper that it has not reaped yet.
std::size_t reaper_pending();

}  // namespace qm::platform
