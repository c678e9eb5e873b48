#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform {
namespace {
std::error_code last_error() { return {errno, std::system_category()}; }

Expected<void, std::error_code> write_fd(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{last_error()};
    }
    off += static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected{last_error()};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return Unexpected{ec};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected{last_error()};
  auto w = write_fd(fd, data);
  if (::close(fd) != 0 && w) return Unexpected{last_error()};
  return w;
}

Expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& tmp, std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected{last_error()};
  auto w = write_fd(fd, data);
  std::error_code ec;
  if (w && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && w && !ec) ec = last_error();
  if (!w) ec = w.error();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return Unexpected{ec};
  }
  return {};
}

}  // namespace qm::platform
