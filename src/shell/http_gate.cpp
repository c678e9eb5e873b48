#include "shell/http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int to_ms(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// A connection whose head has arrived whole. What the gate read (the head and perhaps
// more) is served first, the rest straight from the socket in the sizes asked for, so
// nothing of a following request is taken; what is left over goes back to the gate.
class GateStream final : public httplib::Stream {
 public:
  GateStream(int fd, std::string buffered, int read_ms, int write_ms)
      : fd_(fd), buf_(std::move(buffered)), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override {
    return pos_ < buf_.size() || poll_one(fd_, POLLIN, read_ms_) > 0;
  }
  bool is_writable() const override { return poll_one(fd_, POLLOUT, write_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buf_.size()) {
      const size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (poll_one(fd_, POLLIN, read_ms_) <= 0) return -1;
    for (;;) {
      const ssize_t r = ::recv(fd_, ptr, size, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) from_socket_ += static_cast<size_t>(r);
      return r;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (poll_one(fd_, POLLOUT, write_ms_) <= 0) return -1;
    for (;;) {
      const ssize_t r = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  std::string leftover() { return buf_.substr(std::min(pos_, buf_.size())); }

  // Bytes of the connection the request has taken so far, head included.
  size_t consumed() const { return std::min(pos_, buf_.size()) + from_socket_; }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t from_socket_ = 0;
  int read_ms_;
  int write_ms_;
};

// The listening loop's task queue: each accepted connection goes straight to the gate,
// on the loop's own thread, without waiting for anything.
class GateQueue final : public httplib::TaskQueue {
 public:
  explicit GateQueue(std::shared_ptr<GatedServer::Gate> gate) : gate_(std::move(gate)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override;

 private:
  std::shared_ptr<GatedServer::Gate> gate_;
};

// The value of header `name` (lower case) in a request head, or none.
std::optional<std::string_view> head_field(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    at = end;
  }
  return std::nullopt;
}

// How many bytes of the connection the request whose head starts `buffered` spans,
// body included; none when that cannot be told from the head (a chunked body).
std::optional<size_t> request_length(const std::string& buffered) {
  const size_t head_end = buffered.find(kHeadEnd);
  if (head_end == std::string::npos) return std::nullopt;
  const std::string_view head(buffered.data(), head_end + 2);
  if (head_field(head, "transfer-encoding")) return std::nullopt;
  size_t body = 0;
  if (auto v = head_field(head, "content-length")) {
    const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), body);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  }
  return head_end + kHeadEnd.size() + body;
}

}  // namespace

struct GatedServer::Gate {
  struct Waiting {
    int fd = -1;
    std::string buf;
    Clock::time_point deadline;
    bool idle = false;  // a kept connection that has not begun its next request
    size_t requests_left = 0;
  };
  struct Ready {
    int fd = -1;
    std::string buf;
    size_t requests_left = 0;
  };

  GatedServer* server;
  GateLimits limits;
  std::mutex mu;
  std::condition_variable ready_cv;
  std::vector<Waiting> incoming;
  std::deque<Ready> ready;
  bool stopping = false;
  int wake[2] = {-1, -1};
  std::thread waiter;
  std::vector<std::thread> workers;

  Gate(GatedServer* s, GateLimits l) : server(s), limits(l) {
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    waiter = std::thread([this] { wait_for_heads(); });
    for (size_t i = 0; i < std::max<size_t>(limits.workers, 1); ++i)
      workers.emplace_back([this] { work(); });
  }
  ~Gate() {
    shutdown();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  void poke() {
    if (wake[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
  }

  static bool head_complete(const std::string& buf) {
    return buf.find(kHeadEnd) != std::string::npos;
  }

  // A new connection, or a kept one between requests (with what it already sent).
  void admit(int fd, std::string buf, size_t requests_left, bool kept) {
    std::unique_lock lock(mu);
    if (stopping) {
      lock.unlock();
      close_connection(fd);
      return;
    }
    if (head_complete(buf)) {
      ready.push_back(Ready{fd, std::move(buf), requests_left});
      lock.unlock();
      ready_cv.notify_one();
      return;
    }
    Waiting w;
    w.fd = fd;
    w.idle = kept && buf.empty();
    w.deadline = Clock::now() + (w.idle ? limits.keep_alive : limits.head_time);
    w.buf = std::move(buf);
    w.requests_left = requests_left;
    incoming.push_back(std::move(w));
    lock.unlock();
    poke();
  }

  // Reads what has arrived; true when the connection stays with the gate.
  bool take_input(Waiting& w, std::vector<char>& chunk) {
    const size_t room = limits.max_head_bytes - std::min(limits.max_head_bytes, w.buf.size());
    if (room == 0) return false;
    const ssize_t n = ::recv(w.fd, chunk.data(), std::min(room, chunk.size()), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    const size_t from = w.buf.size() >= 3 ? w.buf.size() - 3 : 0;
    w.buf.append(chunk.data(), static_cast<size_t>(n));
    if (w.idle) {
      w.idle = false;
      w.deadline = Clock::now() + limits.head_time;
    }
    if (w.buf.find(kHeadEnd, from) != std::string::npos) {
      {
        std::lock_guard lock(mu);
        ready.push_back(Ready{w.fd, std::move(w.buf), w.requests_left});
      }
      ready_cv.notify_one();
      w.fd = -1;
      return false;
    }
    // A head that fills the whole allowance without ending is refused.
    return w.buf.size() < limits.max_head_bytes;
  }

  static void drop(Waiting& w) {
    if (w.fd >= 0) close_connection(w.fd);
    w.fd = -1;
  }

  void wait_for_heads() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> pfds;
    std::vector<char> chunk(16u << 10);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        for (auto& w : incoming) waiting.push_back(std::move(w));
        incoming.clear();
      }
      if (waiting.size() > limits.max_waiting) {
        // Under a flood the connections nearest their end go first.
        std::sort(waiting.begin(), waiting.end(),
                  [](const Waiting& a, const Waiting& b) { return a.deadline > b.deadline; });
        for (size_t i = limits.max_waiting; i < waiting.size(); ++i) drop(waiting[i]);
        waiting.resize(limits.max_waiting);
      }
      const auto now = Clock::now();
      std::erase_if(waiting, [&](Waiting& w) {
        if (w.deadline > now) return false;
        drop(w);
        return true;
      });
      int timeout = -1;
      for (const Waiting& w : waiting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
        timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
      }
      pfds.clear();
      pfds.push_back(pollfd{wake[0], POLLIN, 0});
      for (const Waiting& w : waiting) pfds.push_back(pollfd{w.fd, POLLIN, 0});
      const int r = ::poll(pfds.data(), pfds.size(), timeout);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      if (pfds[0].revents != 0) {
        char sink[256];
        while (::read(wake[0], sink, sizeof(sink)) > 0) {
        }
      }
      std::vector<Waiting> kept;
      kept.reserve(waiting.size());
      for (size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        if (pfds[i + 1].revents == 0 || take_input(w, chunk)) {
          kept.push_back(std::move(w));
        } else {
          drop(w);
        }
      }
      waiting.swap(kept);
    }
    for (Waiting& w : waiting) drop(w);
  }

  void work() {
    static const std::function<void(httplib::Request&)> kNoSetup;
    for (;;) {
      Ready r;
      {
        std::unique_lock lock(mu);
        ready_cv.wait(lock, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        r = std::move(ready.front());
        ready.pop_front();
      }
      // A handler may answer without reading the body (a refused request): the body then
      // still stands in the connection where the next request line would be looked for,
      // so the connection is closed after the answer instead of being kept.
      const std::optional<size_t> length = request_length(r.buf);
      GateStream strm(r.fd, std::move(r.buf),
                      to_ms(server->read_timeout_sec_, server->read_timeout_usec_),
                      to_ms(server->write_timeout_sec_, server->write_timeout_usec_));
      const bool last = r.requests_left <= 1;
      bool closed = false;
      bool served = false;
      try {
        served = server->process_request(strm, last, closed, kNoSetup);
      } catch (...) {
        served = false;
      }
      const bool read_whole = length && strm.consumed() >= *length;
      if (!served || closed || last || !read_whole) {
        close_connection(r.fd);
      } else {
        admit(r.fd, strm.leftover(), r.requests_left - 1, true);
      }
    }
  }

  void shutdown() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    poke();
    ready_cv.notify_all();
    if (waiter.joinable()) waiter.join();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    std::lock_guard lock(mu);
    for (auto& w : incoming) drop(w);
    incoming.clear();
    for (auto& r : ready) close_connection(r.fd);
    ready.clear();
  }
};

namespace {
void GateQueue::shutdown() {
  gate_->shutdown();
}
}  // namespace

GatedServer::GatedServer(GateLimits limits) : gate_(std::make_shared<Gate>(this, limits)) {
  new_task_queue = [gate = gate_] { return new GateQueue(gate); };
}

GatedServer::~GatedServer() {
  gate_->shutdown();
}

int GatedServer::bind_any_port(const std::string& host) {
  const int port = bind_to_any_port(host);
  if (port > 0) ::listen(svr_sock_, SOMAXCONN);
  return port;
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->admit(sock, {}, std::max<size_t>(keep_alive_max_count_, 1), false);
  return true;
}

}  // namespace qm::shell
