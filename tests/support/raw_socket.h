#pragma once
// Plain TCP connections to a loopback server, for requests no HTTP client would send and
// for watching what the server does with a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_env.h"

namespace qm::test {

// A connection to 127.0.0.1:`port`; -1 when it could not be made.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes the connection (or the hang limit), or
// until what arrived satisfies `enough`.
inline std::string read_to_close(int fd,
                                 const std::function<bool(const std::string&)>& enough = {}) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + kHangLimit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end && !(enough && enough(out))) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// When the server closed the connection (after reading what it sent first); none when it
// was still open at the hang limit.
inline std::optional<std::chrono::steady_clock::time_point> closed_at(int fd) {
  const auto end = std::chrono::steady_clock::now() + kHangLimit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return std::chrono::steady_clock::now();
  }
  return std::nullopt;
}

}  // namespace qm::test
