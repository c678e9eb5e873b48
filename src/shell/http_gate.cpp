#include "shell/http_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logging/log.h"
#include "platform/tasks.h"

namespace qm::shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Answers 503 on a connection no thread can be started for, and closes it. Sent without
// waiting: the socket is new and its send buffer empty. What has arrived is taken
// first, so closing does not reset the connection under the answer.
void answer_busy(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  [[maybe_unused]] const ssize_t n =
      ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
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
  // Ids of the gate's own descriptors in the epoll set; connections count up from 2.
  static constexpr std::uint64_t kStopId = 0;
  static constexpr std::uint64_t kTimerId = 1;
  using Deadlines = std::multimap<Clock::time_point, std::uint64_t>;

  struct Conn {
    int fd = -1;
    std::string buf;  // what has arrived of the next request
    Clock::time_point deadline;
    std::size_t requests_left = 0;
    bool idle = false;  // a kept connection that has not begun its next request
    bool busy = false;  // a thread holds it: out of the epoll set and of `deadlines`
    Deadlines::iterator due;
  };

  GatedServer* server;
  GateLimits limits;
  int epfd = -1;
  int stopfd = -1;
  int timerfd = -1;

  std::mutex mu;
  // Node-based: a busy connection is used through a reference without the lock.
  std::unordered_map<std::uint64_t, Conn> conns;
  Deadlines deadlines;  // every connection that is waiting for bytes
  std::optional<Clock::time_point> timer_at;
  std::deque<std::uint64_t> ready;  // whole heads waiting for a serving slot
  std::uint64_t next_id = 2;
  std::size_t serving = 0;
  std::vector<std::jthread> threads;
  std::size_t exited = 0;  // threads that left the loop early (their wait failed)
  bool stopping = false;
  // For start_listening: connections admitted so far, and whether the accepting loop
  // has returned; `changed` is signalled on either.
  std::size_t admitted = 0;
  bool loop_ended = false;
  std::condition_variable changed;

  Gate(GatedServer* s, GateLimits l) : server(s), limits(l) {
    limits.workers = std::max<std::size_t>(limits.workers, 1);
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // The stop descriptor stays readable once written, so every thread sees it.
    if (!watch(stopfd, EPOLLIN, kStopId, EPOLL_CTL_ADD) ||
        !watch(timerfd, EPOLLIN | EPOLLONESHOT, kTimerId, EPOLL_CTL_ADD)) {
      close_own();
    }
  }
  ~Gate() {
    shutdown();
    close_own();
  }

  bool ok() const { return epfd >= 0; }

  void close_own() {
    for (int* fd : {&epfd, &stopfd, &timerfd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  bool watch(int fd, std::uint32_t events, std::uint64_t id, int op) const {
    if (epfd < 0 || fd < 0) return false;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epfd, op, fd, &ev) == 0;
  }

  static bool head_complete(const std::string& buf) {
    return buf.find(kHeadEnd) != std::string::npos;
  }

  // ---- Under `mu`.

  // Threads are started as connections need them, up to one per serving slot and one
  // more that is always free to read heads and end late connections. False when none is
  // free and the system refused a new one (logged): the gate goes on with the threads
  // it has.
  bool spawn_if_none_free() {
    const std::size_t live = threads.size() - exited;
    if (stopping || live - serving > 0 || live > limits.workers) return true;
    auto started = platform::start_thread([this] { run(); });
    if (!started) {
      logging::warn("shell", "bridge gate: a worker thread was refused",
                    {{"error", started.error().message()}, {"threads", live}});
      return false;
    }
    threads.push_back(std::move(started).value());
    return true;
  }

  void program_timer(std::optional<Clock::time_point> at) {
    timer_at = at;
    itimerspec spec{};
    if (at) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch());
      spec.it_value.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // Hands a connection back to the epoll set until its deadline.
  void wait_for_bytes(std::uint64_t id, Conn& c, int op) {
    c.busy = false;
    c.due = deadlines.emplace(c.deadline, id);
    if (!timer_at || c.deadline < *timer_at) program_timer(c.deadline);
    if (!watch(c.fd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, id, op)) drop(id);
  }

  void drop(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (!c.busy) deadlines.erase(c.due);
    if (epfd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    close_connection(c.fd);
    conns.erase(it);
  }

  // ---- Entry points.

  // A new connection from the listening loop.
  void admit(int fd) {
    std::lock_guard lock(mu);
    ++admitted;
    changed.notify_all();
    if (stopping || !ok()) {
      close_connection(fd);
      return;
    }
    // No thread would ever read it: it is told to come back later, and the gate goes on.
    if (!spawn_if_none_free()) {
      answer_busy(fd);
      return;
    }
    const std::uint64_t id = next_id++;
    Conn& c = conns[id];
    c.fd = fd;
    c.requests_left = std::max<std::size_t>(server->keep_alive_max_count_, 1);
    c.deadline = Clock::now() + limits.head_time;
    wait_for_bytes(id, c, EPOLL_CTL_ADD);
    // Under a flood the connections nearest their end go first.
    while (deadlines.size() > limits.max_waiting) drop(deadlines.begin()->second);
  }

  // Every thread: waits on all waiting connections at once, reads what arrives, and
  // serves a request itself once its head is whole; a connection whose head is still
  // partial goes straight back to the set, so no thread ever waits on one connection.
  void run() {
    for (;;) {
      std::uint64_t queued = 0;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (!ready.empty() && serving < limits.workers) {
          queued = ready.front();
          ready.pop_front();
          ++serving;
          spawn_if_none_free();
        }
      }
      if (queued != 0) {
        serve(queued);
        continue;
      }
      epoll_event ev{};
      const int n = ::epoll_wait(epfd, &ev, 1, -1);
      if (n < 0 && errno != EINTR) {
        const int err = errno;
        std::lock_guard lock(mu);
        ++exited;
        if (!stopping) {
          logging::error("shell", "bridge gate: waiting for connections failed",
                         {{"error", std::string(std::strerror(err))}});
        }
        return;
      }
      if (n <= 0) continue;
      if (ev.data.u64 == kStopId) return;
      if (ev.data.u64 == kTimerId) {
        end_late_connections();
      } else {
        take_input(ev.data.u64);
      }
    }
  }

  void end_late_connections() {
    std::lock_guard lock(mu);
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto r = ::read(timerfd, &expirations, sizeof expirations);
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) drop(deadlines.begin()->second);
    program_timer(deadlines.empty() ? std::nullopt
                                    : std::optional<Clock::time_point>(deadlines.begin()->first));
    watch(timerfd, EPOLLIN | EPOLLONESHOT, kTimerId, EPOLL_CTL_MOD);
  }

  void take_input(std::uint64_t id) {
    Conn* c = nullptr;
    {
      std::lock_guard lock(mu);
      auto it = conns.find(id);
      if (it == conns.end() || it->second.busy) return;  // ended since the event
      c = &it->second;
      deadlines.erase(c->due);
      c->busy = true;
    }
    const Read got = read_available(*c);
    {
      std::lock_guard lock(mu);
      if (got == Read::Closed || stopping) {
        drop(id);
        return;
      }
      if (got == Read::Partial) {
        wait_for_bytes(id, *c, EPOLL_CTL_MOD);
        return;
      }
      if (serving >= limits.workers) {
        ready.push_back(id);
        return;
      }
      ++serving;
      spawn_if_none_free();
    }
    serve(id);
  }

  enum class Read { Closed, Partial, Whole };

  // Takes what has arrived, up to the head allowance. A head that fills the whole
  // allowance without ending is refused.
  Read read_available(Conn& c) const {
    char chunk[16u << 10];
    for (;;) {
      const std::size_t room =
          limits.max_head_bytes - std::min(limits.max_head_bytes, c.buf.size());
      if (room == 0) return Read::Closed;
      const ssize_t n = ::recv(c.fd, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
      if (n == 0) return Read::Closed;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Read::Partial : Read::Closed;
      }
      const std::size_t from = c.buf.size() >= 3 ? c.buf.size() - 3 : 0;
      c.buf.append(chunk, static_cast<std::size_t>(n));
      if (c.idle) {
        c.idle = false;
        c.deadline = Clock::now() + limits.head_time;
      }
      if (c.buf.find(kHeadEnd, from) != std::string::npos) return Read::Whole;
    }
  }

  // Serves the requests of a busy connection whose head is whole (several when they
  // were sent back to back), then hands it back or closes it. Holds one serving slot.
  void serve(std::uint64_t id) {
    static const std::function<void(httplib::Request&)> kNoSetup;
    Conn* c = nullptr;
    {
      std::lock_guard lock(mu);
      c = &conns.at(id);
    }
    for (;;) {
      // A handler may answer without reading the body (a refused request): the body then
      // still stands in the connection where the next request line would be looked for,
      // so the connection is closed after the answer instead of being kept.
      const std::optional<std::size_t> length = request_length(c->buf);
      GateStream strm(c->fd, std::move(c->buf),
                      to_ms(server->read_timeout_sec_, server->read_timeout_usec_),
                      to_ms(server->write_timeout_sec_, server->write_timeout_usec_));
      const bool last = c->requests_left <= 1;
      bool closed = false;
      bool served = false;
      try {
        served = server->process_request(strm, last, closed, kNoSetup);
      } catch (...) {
        served = false;
      }
      const bool read_whole = length && strm.consumed() >= *length;
      c->buf = strm.leftover();
      --c->requests_left;
      std::lock_guard lock(mu);
      if (!served || closed || last || !read_whole || stopping) {
        --serving;
        drop(id);
        return;
      }
      if (head_complete(c->buf)) continue;  // the next request was sent right behind
      --serving;
      c->idle = c->buf.empty();
      c->deadline = Clock::now() + (c->idle ? limits.keep_alive : limits.head_time);
      wait_for_bytes(id, *c, EPOLL_CTL_MOD);
      return;
    }
  }

  void shutdown() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    const std::uint64_t one = 1;
    if (stopfd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(stopfd, &one, sizeof one);
    }
    // No thread is started once `stopping` is set.
    for (auto& t : threads)
      if (t.joinable()) t.join();
    std::lock_guard lock(mu);
    for (auto& [id, c] : conns) {
      if (epfd >= 0) ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
      close_connection(c.fd);
    }
    conns.clear();
    deadlines.clear();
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
  stop_listening();
  gate_->shutdown();
}

int GatedServer::bind_any_port(const std::string& host) {
  if (!gate_->ok()) return -1;
  const int port = bind_to_any_port(host);
  if (port > 0) ::listen(svr_sock_, SOMAXCONN);
  return port;
}

std::optional<std::string> GatedServer::start_listening() {
  if (svr_sock_ == INVALID_SOCKET) return "not bound";
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::string("listening address unknown: ") + std::strerror(errno);
  auto gate = gate_;
  auto started = platform::start_thread([this, gate] {
    const bool ok = listen_after_bind();
    {
      std::lock_guard lock(gate->mu);
      gate->loop_ended = true;
    }
    gate->changed.notify_all();
    if (!stop_asked_) {
      logging::error("shell", "bridge: the accepting loop stopped; no new connection is taken",
                     {{"clean", ok}});
    }
  });
  if (!started) return "the accepting thread was refused: " + started.error().message();
  listener_ = std::move(started).value();
  // A connection of its own shows the loop accepts; the listening queue holds it until
  // the loop takes it, so no wait is timed.
  const int probe = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected =
      probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  const int connect_errno = errno;
  bool accepted = false;
  if (connected) {
    std::unique_lock lock(gate->mu);
    gate->changed.wait(lock, [&] { return gate->admitted > 0 || gate->loop_ended; });
    accepted = gate->admitted > 0;
  }
  if (probe >= 0) ::close(probe);
  if (accepted) return std::nullopt;
  stop_listening();
  if (!connected)
    return std::string("cannot reach the listening socket: ") + std::strerror(connect_errno);
  return "the accepting loop stopped at once";
}

void GatedServer::stop_listening() {
  if (!listener_.joinable()) return;
  stop_asked_ = true;
  // The server library ignores a stop that comes before its accepting loop runs.
  for (;;) {
    {
      std::lock_guard lock(gate_->mu);
      if (gate_->loop_ended) break;
    }
    if (is_running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop();
  listener_.join();
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->admit(sock);
  return true;
}

}  // namespace qm::shell
