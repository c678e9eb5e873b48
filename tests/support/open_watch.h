#pragma once
// Holds every open of the watched files (or of the files directly inside the watched
// folders) until a test has reacted to the first of them: the run that opens the file
// waits in the kernel while `on_first_open` runs, so a test can cancel a run at the exact
// moment it starts copying or writing a file, without a sleep and without a race. Uses fanotify
// permission events (root and a kernel that has them); `available()` is false where they cannot be
// had.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class OpenWatch {
 public:
  // `counts` (optional) picks the opens that may trigger, by the opened file's path.
  OpenWatch(const std::vector<std::filesystem::path>& paths, std::function<void()> on_first_open,
            std::function<bool(const std::filesystem::path&)> counts = nullptr)
      : on_first_open_(std::move(on_first_open)), counts_(std::move(counts)) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    if (fd_ < 0) return;
    for (const auto& p : paths) {
      const std::uint64_t mask = std::filesystem::is_directory(p)
                                     ? FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR
                                     : FAN_OPEN_PERM;
      if (fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, p.c_str()) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~OpenWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);  // releases (allows) anything still held
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool available() const { return fd_ >= 0; }
  // Opens seen so far (of those that count).
  int opens() const { return opens_.load(); }

 private:
  void serve() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        if (m->fd < 0) continue;
        if (m->mask & FAN_OPEN_PERM) {
          std::error_code ec;
          const auto opened =
              std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(m->fd), ec);
          if (!counts_ || counts_(opened)) {
            if (opens_.fetch_add(1) == 0 && on_first_open_) on_first_open_();
          }
          fanotify_response r{m->fd, FAN_ALLOW};
          (void)!::write(fd_, &r, sizeof r);
        }
        ::close(m->fd);
      }
    }
  }

  int fd_ = -1;
  std::function<void()> on_first_open_;
  std::function<bool(const std::filesystem::path&)> counts_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opens_{0};
  std::thread thread_;
};

}  // namespace qm::test
