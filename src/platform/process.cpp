#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

extern char** environ;

namespace qm::platform {

namespace {

std::error_code errno_code(int e = errno) {
  return std::error_code(e, std::system_category());
}

enum class PollResult { Ready, Timeout, Cancelled, Error };

// Waits until `fd` is readable (or hung up), the deadline passes or the token is
// cancelled. The token wakes the poll through an eventfd, so cancellation is seen at
// once rather than at the next time slice.
PollResult poll_readable(int fd, const CancellationToken* cancel,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         std::error_code& ec) {
  UniqueFd wake;
  CancellationToken::Registration reg;
  if (cancel != nullptr) {
    if (cancel->is_cancelled()) return PollResult::Cancelled;
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
      ec = errno_code();
      return PollResult::Error;
    }
    const int wfd = wake.get();
    reg = cancel->on_cancel([wfd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
    });
  }
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return PollResult::Timeout;
      // Round up so we never wake a hair before the deadline and spin.
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.valid() ? wake.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, wake.valid() ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code();
      return PollResult::Error;
    }
    if (cancel != nullptr && cancel->is_cancelled()) return PollResult::Cancelled;
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
      return PollResult::Ready;
    if (n == 0 && deadline && std::chrono::steady_clock::now() >= *deadline)
      return PollResult::Timeout;
  }
}

// --- Reaper -------------------------------------------------------------------------
// Children dropped before they were reaped are killed and then waited for here, one
// after another, on one background thread.
struct Reaper {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<pid_t> queue;
  std::size_t pending = 0;
  bool started = false;

  void add(pid_t pid) {
    {
      std::lock_guard lock(mu);
      queue.push_back(pid);
      ++pending;
      if (!started) {
        started = true;
        std::thread([this] { run(); }).detach();
      }
    }
    cv.notify_one();
  }

  void run() {
    for (;;) {
      pid_t pid;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        pid = queue.front();
        queue.pop_front();
      }
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu);
      --pending;
    }
  }
};

Reaper& reaper() {
  // Never destroyed: the detached reaper thread may outlive static destruction.
  static Reaper* r = new Reaper();
  return *r;
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

}  // namespace

void platform_init() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void return_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::size_t reaper_pending() {
  auto& r = reaper();
  std::lock_guard lock(r.mu);
  return r.pending;
}

// --- UniqueFd -----------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    if (n == 0) return std::make_error_code(std::errc::broken_pipe);
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// --- LineReader ---------------------------------------------------------------------

LineReader::LineReader(UniqueFd fd, std::size_t buffer_size)
    : fd_(std::move(fd)), buf_(std::max<std::size_t>(buffer_size, 16)) {}

LineReader::Status LineReader::fill(const CancellationToken* cancel,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) return Status::Line;  // full buffer: caller takes it as a piece
  std::error_code ec;
  switch (poll_readable(fd_.get(), cancel, deadline, ec)) {
    case PollResult::Ready:
      break;
    case PollResult::Timeout:
      return Status::Timeout;
    case PollResult::Cancelled:
      return Status::Cancelled;
    case PollResult::Error:
      error_ = ec;
      return Status::Error;
  }
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno_code();
      return Status::Error;
    }
    if (n == 0) {
      eof_ = true;
      return Status::Eof;
    }
    end_ += static_cast<std::size_t>(n);
    return Status::Line;
  }
}

LineReader::Status LineReader::next_line(
    std::string& out, const CancellationToken* cancel,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  out = std::move(partial_);
  partial_.clear();
  for (;;) {
    const char* start = buf_.data() + begin_;
    const char* stop = buf_.data() + end_;
    const char* nl =
        static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(stop - start)));
    if (nl != nullptr) {
      out.append(start, nl + 1);
      begin_ += static_cast<std::size_t>(nl + 1 - start);
      return Status::Line;
    }
    // No line feed yet: move what we have into the line (lines have no length limit;
    // the buffer only bounds each read).
    out.append(start, stop);
    begin_ = end_ = 0;
    if (eof_) return out.empty() ? Status::Eof : Status::Line;
    const Status s = fill(cancel, deadline);
    if (s == Status::Eof) return out.empty() ? Status::Eof : Status::Line;
    if (s == Status::Timeout || s == Status::Cancelled) {
      // Keep what was read so far for the next call: a time-out is not the end of a line.
      partial_ = std::move(out);
      out.clear();
      return s;
    }
    if (s != Status::Line) return s;
  }
}

// --- Child --------------------------------------------------------------------------

Expected<std::unique_ptr<Child>, std::error_code> Child::spawn(const std::filesystem::path& exe,
                                                               const std::vector<std::string>& args,
                                                               StdinMode stdin_mode) {
  platform_init();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  if ((stdin_mode == StdinMode::Pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
      ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    auto ec = errno_code();
    close_all();
    return ec;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_mode == StdinMode::Pipe) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  // The child starts with default signal dispositions (we ignore SIGPIPE ourselves).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(exe.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_store[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return errno_code(rc);
  }

  int pidfd =
      static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: we poll instead
  std::unique_ptr<Child> c(new Child(pid, pidfd));
  if (stdin_mode == StdinMode::Pipe) {
    ::close(in[0]);
    c->stdin_.reset(in[1]);
  }
  ::close(out[1]);
  ::close(err[1]);
  c->stdout_.reset(out[0]);
  c->stderr_.reset(err[0]);
  return c;
}

Child::~Child() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  reaper().add(pid_);
}

UniqueFd Child::take_stdin() {
  return std::move(stdin_);
}
UniqueFd Child::take_stdout() {
  return std::move(stdout_);
}
UniqueFd Child::take_stderr() {
  return std::move(stderr_);
}

bool Child::reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

std::error_code Child::kill() {
  std::lock_guard lock(mu_);
  // Once reaped the pid may belong to someone else: never signal it.
  if (reaped_) return std::make_error_code(std::errc::no_such_process);
  if (::kill(pid_, SIGKILL) != 0) return errno_code();
  return {};
}

bool Child::try_reap_locked(ExitStatus& st, std::error_code& ec) {
  int raw = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decode_status(raw);
      st = status_;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    ec = errno_code();
    return false;
  }
}

WaitResult Child::wait(std::optional<std::chrono::milliseconds> timeout,
                       const CancellationToken* cancel) {
  WaitResult res;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) {
        res.outcome = WaitOutcome::Exited;
        res.status = status_;
        return res;
      }
      std::error_code ec;
      if (try_reap_locked(res.status, ec)) {
        res.outcome = WaitOutcome::Exited;
        return res;
      }
      if (ec) {
        res.outcome = WaitOutcome::Failed;
        res.error = ec;
        return res;
      }
    }
    if (pidfd_.valid()) {
      std::error_code ec;
      switch (poll_readable(pidfd_.get(), cancel, deadline, ec)) {
        case PollResult::Ready:
          continue;
        case PollResult::Timeout:
          res.outcome = WaitOutcome::TimedOut;
          return res;
        case PollResult::Cancelled:
          res.outcome = WaitOutcome::Cancelled;
          return res;
        case PollResult::Error:
          res.outcome = WaitOutcome::Failed;
          res.error = ec;
          return res;
      }
    } else {
      // No process descriptor on this kernel: look again every few milliseconds.
      if (cancel != nullptr && cancel->is_cancelled()) {
        res.outcome = WaitOutcome::Cancelled;
        return res;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        res.outcome = WaitOutcome::TimedOut;
        return res;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::error_code Child::kill_and_reap() {
  std::error_code kill_ec = kill();
  if (kill_ec && kill_ec != std::make_error_code(std::errc::no_such_process)) return kill_ec;
  WaitResult w = wait();
  if (w.outcome == WaitOutcome::Failed) return w.error;
  return {};
}

}  // namespace qm::platform
