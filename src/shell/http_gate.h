#pragma once
// The bridge's HTTP server with a gate in front of its worker threads.
//
// A plain thread-per-request server hands every accepted connection to a worker that
// then waits for the request to arrive. Any local process can open a few hundred
// connections and send half a request on each: every worker sits out its read time-out
// and the page's commands queue behind them. Here the threads wait on all connections at
// once (one epoll set): a thread woken by a connection takes what has arrived and hands
// the connection straight back unless its request head is whole, so no thread ever waits
// on one connection's head. A connection that has not sent its whole head within
// `head_time` (or stays idle past the keep-alive time between two requests) is closed
// without ever being served. The thread that completes a head serves the request itself,
// so a call costs one wake-up; threads are started as connections need them.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qm::shell {

struct GateLimits {
  // From the connection's first wait (or the first byte of a later request on a kept
  // connection) to the end of its request head.
  std::chrono::milliseconds head_time{1000};
  // Idle time allowed between two requests of one connection.
  std::chrono::milliseconds keep_alive{5000};
  // A head longer than this is refused (the server's own line limits are 8 KiB).
  std::size_t max_head_bytes = 32u << 10;
  // Requests served at once (event streams hold one each); one more thread is kept free
  // to read heads and end late connections.
  std::size_t workers = 64;
  // Connections waiting for their head at once; past it the one nearest its end goes.
  std::size_t max_waiting = 2048;
};

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(GateLimits limits = {});
  ~GatedServer() override;

  // Binds `host` on a free port like bind_to_any_port, with a listening queue as long as
  // the system allows: the library's queue of five drops the page's connection attempts
  // (each then waits a second or more to retry) while a burst of others is accepted.
  int bind_any_port(const std::string& host);

  // Runs the accepting loop on a thread of its own, after bind_any_port, and returns
  // once it has accepted a connection of its own making: a loop that stops at once, or
  // a thread the system refuses, is a failed start (the reason, with nothing left
  // running). A loop that stops later, unasked, is logged as an error.
  std::optional<std::string> start_listening();
  // Stops the loop start_listening started and waits for its thread.
  void stop_listening();

  struct Gate;

 private:
  // Called by the listening loop for each accepted connection: hands it to the gate.
  bool process_and_close_socket(socket_t sock) override;

  std::shared_ptr<Gate> gate_;
  std::jthread listener_;
  std::atomic<bool> stop_asked_{false};
};

}  // namespace qm::shell
