#pragma once
// The authorised call every client of the service makes: the current token, the request
// sent with it, and on a 401 one forced refresh of the refused token and one more send
// with the fresh one; a second 401 is reported. The steps are the client's own (its
// error type, its texts), the order is this one.
#include <string>
#include <utility>

namespace qm::platform {

// token() -> Expected<std::string, E>; send(token) -> Expected<T, E>;
// unauthorized(const E&) -> bool; refresh(refused) -> Expected<std::string, E>;
// report_second_401(fresh) -> void.
template <class Token, class Send, class Unauthorized, class Refresh, class Report>
auto call_with_refresh(Token&& token, Send&& send, Unauthorized&& unauthorized, Refresh&& refresh,
                       Report&& report_second_401) -> decltype(send(std::string())) {
  auto current = token();
  if (!current.has_value()) return current.release_error();
  auto first = send(*current);
  if (first.has_value() || !unauthorized(first.error())) return first;
  auto fresh = refresh(*current);
  if (!fresh.has_value()) return fresh.release_error();
  auto second = send(*fresh);
  if (!second.has_value() && unauthorized(second.error())) report_second_401(*fresh);
  return second;
}

}  // namespace qm::platform
