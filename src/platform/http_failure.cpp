#include "platform/http_failure.h"

#include <cerrno>

namespace qm::platform {

IoKind io_kind_from_errno(int err) {
  switch (err) {
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ENOTCONN:
      return IoKind::NotConnected;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case ENETDOWN:
      return IoKind::NetworkDown;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    default:
      return IoKind::Other;
  }
}

}  // namespace qm::platform
