#pragma once
// The loopback bridge between the page and the program: an HTTP server on 127.0.0.1
// at a random port.
//
//   GET  /, /index.html, /assets/...  embedded interface (no token needed)
//   POST /ipc/<command>               JSON object in, the command's answer out
//   GET  /ipc/events                  server-sent events, in emission order
//   POST /shell/<group>/<op>          shell operations granted by the capability table
//   GET  /local?path=<absolute path>  images inside the folders the program widened
//
// Every route but the embedded files needs the launch token, in the header
// "X-Quillmark-Token" or in the HttpOnly, SameSite=Strict cookie the bridge sets the
// first time the page presents the token. Every request must name 127.0.0.1:<port> as
// its Host (a page on another name that resolves to us is refused), and a request that
// carries an Origin must come from the bridge's own origin. No CORS headers are sent.
//
// Statuses: 200 answer; 400 the shell's bad-argument error; 403 no/wrong token, wrong
// Host or Origin, operation outside the capability table; 404 unknown command or
// operation (the shell's error object); 422 the command's AppError; 500 the command
// ended without answering; 503 the bridge is stopping.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "error/app_error.h"
#include "shell/app_config.h"
#include "shell/app_handle.h"
#include "shell/assets.h"

namespace qm::shell {

class EventHub;
class LocalScope;
class Updater;

// Hands one command call to the dispatcher; false when the command is unknown (then
// `respond` is not called). The bridge's thread waits for `respond`.
using Dispatch = std::function<bool(Invocation)>;

inline constexpr std::string_view kTokenHeader = "X-Quillmark-Token";
inline constexpr std::string_view kTokenCookie = "quillmark_token";

struct BridgeOptions {
  Dispatch dispatch;
  std::shared_ptr<EventHub> events;         // required
  std::shared_ptr<LocalScope> local_scope;  // required
  AppHandle* app = nullptr;                 // for window, dialog, opener and process operations
  std::shared_ptr<Updater> updater;         // null: the updater is not registered
  CspHosts csp_hosts = csp_hosts_from_build();
  const AssetTable* assets = nullptr;  // null: the embedded interface
  std::string token;                   // empty: a new launch token
};

class Bridge {
 public:
  // Binds 127.0.0.1 on a free port and starts serving.
  static Result<std::unique_ptr<Bridge>> start(BridgeOptions options);
  ~Bridge();  // stops
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The page URL with the token in the fragment: "http://127.0.0.1:<port>/#token=<token>".
  std::string url() const;
  const std::string& token() const;
  // The policy sent with "/index.html".
  const std::string& content_security_policy() const;

  // Ends the event streams, answers waiting calls with 503 and stops the server.
  void stop();

  struct Impl;

 private:
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::shell
