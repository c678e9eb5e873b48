#pragma once
// The bridge's HTTP server with a gate in front of its worker threads.
//
// A plain thread-per-request server hands every accepted connection to a worker that
// then waits for the request to arrive. Any local process can open a few hundred
// connections and send half a request on each: every worker sits out its read time-out
// and the page's commands queue behind them. Here one thread waits on all connections
// at once until each has sent its whole request head; a connection that has not done so
// within `head_time` (or stays idle past the keep-alive time between two requests) is
// closed without ever reaching a worker. Workers see only complete heads.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace qm::shell {

struct GateLimits {
  // From the connection's first wait (or the first byte of a later request on a kept
  // connection) to the end of its request head.
  std::chrono::milliseconds head_time{1000};
  // Idle time allowed between two requests of one connection.
  std::chrono::milliseconds keep_alive{5000};
  // A head longer than this is refused (the server's own line limits are 8 KiB).
  std::size_t max_head_bytes = 32u << 10;
  // Threads that run requests with complete heads (event streams hold one each).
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

  struct Gate;

 private:
  // Called by the listening loop for each accepted connection: hands it to the gate.
  bool process_and_close_socket(socket_t sock) override;

  std::shared_ptr<Gate> gate_;
};

}  // namespace qm::shell
