#pragma once
// What the network classification needs to know about a failed HTTP exchange, filled
// by the HTTP client from libcurl (or by tests directly).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// Operating-system I/O error kinds that matter for telling a dropped connection.
enum class IoKind {
  Other,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AddrInUse,
  TimedOut,
};

IoKind io_kind_from_errno(int err);

struct FailureCause {
  std::string text;
  std::optional<IoKind> io_kind;  // set when the cause is an OS I/O error
};

struct HttpFailure {
  bool is_timeout = false;
  bool is_connect = false;
  bool is_request = false;              // failed while the request was being sent
  std::optional<std::uint16_t> status;  // an HTTP response with an error status
  std::string description;              // one line from the HTTP client
  std::vector<FailureCause> causes;     // first cause first
};

}  // namespace qm::platform
