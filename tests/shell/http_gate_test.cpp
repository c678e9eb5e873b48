// The gate in front of the bridge's workers on its own, with short limits: a late
// connection is ended by the clock alone (nothing else need happen on it), a request
// beyond the serving slots waits for one while heads are still read and late
// connections still end, and threads are started only as connections need them.
#include "shell/http_gate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tasks.h"
#include "support/raw_socket.h"
#include "support/test_env.h"

namespace qm::shell {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A gated server listening on 127.0.0.1 on a thread of its own. "/echo" answers at once;
// "/hold" answers once `release()` was called.
class Served {
 public:
  explicit Served(GateLimits limits) : server_(limits) {
    server_.set_tcp_nodelay(true);
    server_.Get("/echo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("echo", "text/plain");
    });
    server_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      res.set_content("held", "text/plain");
    });
    port_ = server_.bind_any_port("127.0.0.1");
  }
  ~Served() {
    release();
    if (listener_.joinable()) {
      // The server library ignores a stop that comes before its accepting loop runs.
      test::eventually([&] { return server_.is_running(); });
      server_.stop();
      listener_.join();
    }
  }

  // With `threads_allowed`, the accepting loop's thread is refused every thread after
  // that many, as a system out of threads refuses them.
  void listen(std::optional<std::size_t> threads_allowed = std::nullopt) {
    listener_ = std::thread([this, threads_allowed] {
      std::optional<platform::ThreadRefusalForTest> refusal;
      if (threads_allowed) refusal.emplace(*threads_allowed);
      server_.listen_after_bind();
    });
  }
  int port() const { return port_; }
  bool wait_holding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::kHangLimit, [&] { return holding_ >= n; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  GatedServer server_;
  int port_ = -1;
  std::thread listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int holding_ = 0;
  bool released_ = false;
};

// Reading ends once `text` has arrived.
std::function<bool(const std::string&)> arrived(std::string text) {
  return [text = std::move(text)](const std::string& got) {
    return got.find(text) != std::string::npos;
  };
}

std::string request(const std::string& path, int port) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HttpGate, LateConnectionsAreEndedByTheClockAlone) {
  const GateLimits limits{.head_time = milliseconds(150), .keep_alive = milliseconds(600)};
  Served s(limits);
  ASSERT_GT(s.port(), 0);
  s.listen();
  struct Case {
    const char* name;
    std::string sent;         // then nothing more
    bool answered;            // `sent` is a whole request: its answer comes first
    milliseconds not_before;  // the limit that applies from the last thing that happened
  };
  const Case cases[] = {
      {"nothing sent", "", false, limits.head_time},
      {"half a head", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, limits.head_time},
      {"kept and idle after an answer", request("/echo", s.port()), true, limits.keep_alive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the connection is made: the gate's clock for it starts when it is
    // accepted, which may come before connect() returns here, never before it is called.
    const auto since = Clock::now();
    const int fd = test::connect_loopback(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, c.sent));
    if (c.answered) {
      ASSERT_NE(test::read_to_close(fd, arrived("echo")).find("HTTP/1.1 200"), std::string::npos);
    }
    const auto closed = test::closed_at(fd);
    ::close(fd);
    ASSERT_TRUE(closed) << "still open after the hang limit";
    EXPECT_GE(*closed - since, c.not_before);
  }
}

TEST(HttpGate, RequestsBeyondTheServingSlotsWaitWhileLateConnectionsStillEnd) {
  Served s(GateLimits{.head_time = milliseconds(200), .workers = 1});
  ASSERT_GT(s.port(), 0);
  s.listen();
  const int held = test::connect_loopback(s.port());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(test::send_all(held, request("/hold", s.port())));
  ASSERT_TRUE(s.wait_holding(1));

  // The one slot is taken: the next request waits for it, and a silent connection is
  // still ended in the meantime.
  const int waiting = test::connect_loopback(s.port());
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(test::send_all(waiting, request("/echo", s.port())));
  const int silent = test::connect_loopback(s.port());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(test::closed_at(silent));
  ::close(silent);
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "answered while the only slot was held";

  s.release();
  EXPECT_NE(test::read_to_close(held, arrived("held")).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(test::read_to_close(waiting, arrived("echo")).find("HTTP/1.1 200"), std::string::npos);
  ::close(held);
  ::close(waiting);
}

// A connection no thread can be started for is answered 503 and closed; the gate goes
// on taking connections, and answers each the same way while threads are refused.
TEST(HttpGate, AConnectionNoThreadCanServeIsAnswered503) {
  Served s(GateLimits{});
  ASSERT_GT(s.port(), 0);
  s.listen(0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const int fd = test::connect_loopback(s.port());
    ASSERT_GE(fd, 0);
    const std::string got = test::read_to_close(fd);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  }
}

// The loop is shown to accept before start_listening returns; one that cannot, fails it.
TEST(HttpGate, StartListeningFailsWhenTheLoopCannotAccept) {
  struct Broken : GatedServer {
    void break_listening() { ::shutdown(svr_sock_, SHUT_RDWR); }
  };
  {
    GatedServer good;
    good.Get("/echo", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("echo", "text/plain");
    });
    const int port = good.bind_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    EXPECT_EQ(good.start_listening(), std::nullopt);
    auto r = httplib::Client("127.0.0.1", port).Get("/echo");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "echo");
  }
  Broken broken;
  ASSERT_GT(broken.bind_any_port("127.0.0.1"), 0);
  broken.break_listening();
  EXPECT_NE(broken.start_listening(), std::nullopt);
  {
    platform::ThreadRefusalForTest refusal(0);
    GatedServer refused;
    ASSERT_GT(refused.bind_any_port("127.0.0.1"), 0);
    const auto why = refused.start_listening();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("the accepting thread was refused")) << *why;
  }
}

// Starting the program pays for no thread the page does not use yet, and a page that
// calls one command after another keeps using the same few.
TEST(HttpGate, ThreadsAreStartedOnlyAsConnectionsNeedThem) {
  const std::size_t before = threads_of_this_process();
  Served s(GateLimits{});
  ASSERT_GT(s.port(), 0);
  EXPECT_EQ(threads_of_this_process(), before);
  s.listen();
  httplib::Client client("127.0.0.1", s.port());
  client.set_keep_alive(true);
  for (int i = 0; i < 20; ++i) {
    auto r = client.Get("/echo");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  // The listening loop and the gate's two: one serving, one free for the next head. A
  // third comes when the next call arrives before the thread that answered the last one
  // has counted itself free again.
  EXPECT_LE(threads_of_this_process(), before + 4);
}

}  // namespace
}  // namespace qm::shell
