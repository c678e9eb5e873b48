#include "error/network.h"

#include <array>

#include "logging/log.h"
#include "platform/text.h"

namespace qm::error {
namespace {

constexpr std::array<std::string_view, 6> kDnsMarkers = {
    "dns",          "name resolution",           "failed to lookup",
    "no such host", "name or service not known", "getaddrinfo"};

constexpr std::array<std::string_view, 18> kDroppedMarkers = {"os error 10049",
                                                              "os error 10050",
                                                              "os error 10051",
                                                              "os error 10053",
                                                              "os error 10054",
                                                              "os error 10065",
                                                              "can't assign requested address",
                                                              "requested address is not valid",
                                                              "connection reset",
                                                              "connection aborted",
                                                              "connection was aborted",
                                                              "software caused connection abort",
                                                              "forcibly closed",
                                                              "broken pipe",
                                                              "network is down",
                                                              "network is unreachable",
                                                              "host is unreachable",
                                                              "no route to host"};

template <size_t N>
bool contains_any(const std::string& lowered, const std::array<std::string_view, N>& markers) {
  for (auto m : markers) {
    if (lowered.find(m) != std::string::npos) return true;
  }
  return false;
}

bool is_dropped_kind(platform::IoKind k) {
  using platform::IoKind;
  switch (k) {
    case IoKind::ConnectionReset:
    case IoKind::HostUnreachable:
    case IoKind::NetworkUnreachable:
    case IoKind::ConnectionAborted:
    case IoKind::NotConnected:
    case IoKind::AddrNotAvailable:
    case IoKind::NetworkDown:
    case IoKind::BrokenPipe:
      return true;
    default:
      return false;
  }
}

bool names_dns(const platform::HttpFailure& f) {
  return contains_any(platform::to_lower_ascii(f.description), kDnsMarkers);
}

}  // namespace

const char* code_for_status(std::uint16_t status) {
  if (status == 401) return "net.http_401";
  if (status == 403) return "net.http_403";
  if (status == 404) return "net.http_404";
  if (status >= 400 && status <= 499) return "net.http_4xx";
  if (status >= 500) return "net.http_5xx";
  return "net.unspecified";
}

bool is_dropped_connection(const platform::FailureCause* it, const platform::FailureCause* end) {
  for (; it != end; ++it) {
    if (it->io_kind && is_dropped_kind(*it->io_kind)) return true;
    if (contains_any(platform::to_lower_ascii(it->text), kDroppedMarkers)) return true;
  }
  return false;
}

bool is_dropped_connection(const platform::HttpFailure& f) {
  return is_dropped_connection(f.causes.data(), f.causes.data() + f.causes.size());
}

const char* http_code_for(const platform::HttpFailure& f) {
  if (f.is_timeout) return "net.timeout";
  if (f.is_connect) return "net.connect";
  if (f.status) return code_for_status(*f.status);
  if (names_dns(f)) return "net.dns";
  if (is_dropped_connection(f)) return "net.connection_dropped";
  return "net.unspecified";
}

std::string friendly_network_error(std::string_view context, const platform::HttpFailure& f) {
  if (logging::enabled(logging::Level::Warn, "net")) {
    std::string chain;
    for (const auto& c : f.causes) {
      if (!chain.empty()) chain += ": ";
      chain += c.text;
    }
    logging::log(logging::Level::Warn, "net", "network error",
                 {{"context", std::string(context)},
                  {"error", f.description},
                  {"is_connect", f.is_connect},
                  {"is_timeout", f.is_timeout},
                  {"is_request", f.is_request},
                  {"code", http_code_for(f)},
                  {"source_chain", chain}});
  }
  if (f.is_timeout) return kTimeoutText;
  if (f.is_connect) return kUnreachableText;
  if (names_dns(f)) return kUnreachableText;
  if (is_dropped_connection(f)) return kDroppedText;
  return std::string(context) + ": " + f.description;
}

}  // namespace qm::error
