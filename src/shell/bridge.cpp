#include "shell/bridge.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logging/log.h"
#include "platform/cancel.h"
#include "platform/json.h"
#include "shell/event_hub.h"
#include "shell/http_gate.h"
#include "shell/launch_token.h"
#include "shell/local_scope.h"
#include "shell/shell_ops.h"
#include "shell/updater.h"

namespace qm::shell {

namespace {

constexpr std::size_t kMaxBodyBytes = 16u << 20;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);

using OJson = nlohmann::ordered_json;

// One pending answer of a command; the handler thread waits on it.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  bool abandoned = false;
  OJson body;

  void set(bool ok_, OJson body_, bool abandoned_ = false) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      ok = ok_;
      abandoned = abandoned_;
      body = std::move(body_);
    }
    cv.notify_all();
  }
};

// Held by every copy of `respond`: when the last copy goes without an answer, the call
// is answered with an internal error instead of leaving the page waiting forever.
struct Responder {
  std::shared_ptr<Answer> answer;
  explicit Responder(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
  ~Responder() {
    answer->set(false, AppError::internal("command ended without an answer").to_json(), true);
  }
};

bool valid_command_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view item(header.data() + pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=')
      return std::string(item.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

void send_json(httplib::Response& res, int status, const OJson& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  // With the charset named, the server library leaves the answer uncompressed (it
  // compresses only the bare type): on loopback, Brotli at its setting costs seconds on a
  // large answer such as a chat listing, and saves nothing.
  res.set_content(platform::dump_json(body), "application/json; charset=utf-8");
}

// A body of known length, sent as it is: the server library compresses plain bodies on
// its own (and reads "br;q=0" as an offer of br), which would break the stored Brotli
// streams and the client's refusal.
void send_exact(httplib::Response& res, std::shared_ptr<const std::string> owned, const char* data,
                std::size_t size, const std::string& type) {
  res.set_content_provider(
      size, type.c_str(),
      [owned, data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(data + offset, length);
      });
}

}  // namespace

struct Bridge::Impl {
  BridgeOptions opts;
  // Workers see only connections that sent a whole request head in time, so idle or
  // half-sent connections of another local process cannot hold up the page's commands.
  GatedServer server;
  int port = 0;
  std::string csp;
  platform::CancellationToken cancel;
  std::unique_ptr<ShellOperations> ops;
  std::atomic<bool> stopping{false};
  std::mutex wait_mu;
  std::vector<std::weak_ptr<Answer>> waiting;
  std::once_flag stopped;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // -- Checks common to every request.
  bool host_ok(const httplib::Request& req) const {
    return req.get_header_value("Host") == "127.0.0.1:" + std::to_string(port);
  }
  bool origin_ok(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    return req.get_header_value("Origin") == origin();
  }
  // Another port of this address is the same site for cookies: a page served there gets
  // the cookie on an image or a form, with no Origin and "Sec-Fetch-Site: same-site".
  // Only the page itself ("same-origin"), a navigation typed by the user ("none") or a
  // client that sends no such header may use a guarded route.
  static bool fetch_site_ok(const httplib::Request& req) {
    if (!req.has_header("Sec-Fetch-Site")) return true;
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    return site == "same-origin" || site == "none";
  }
  // 0 no valid token, 1 by header, 2 by cookie.
  int token_source(const httplib::Request& req) const {
    if (req.has_header(std::string(kTokenHeader).c_str()) &&
        token_equals(opts.token, req.get_header_value(std::string(kTokenHeader).c_str())))
      return 1;
    if (token_equals(opts.token, cookie_value(req, kTokenCookie))) return 2;
    return 0;
  }

  static bool is_guarded_path(const std::string& path) {
    return path.rfind("/ipc/", 0) == 0 || path.rfind("/shell/", 0) == 0 || path == "/local" ||
           path.rfind("/local/", 0) == 0;
  }

  // A refusal answers before the request's body is read, so the connection is not one
  // to send the next request on: the client is told so (and the gate closes it).
  static void refuse(httplib::Response& res, const std::string& why) {
    send_json(res, 403, forbidden_error(why));
    res.set_header("Connection", "close");
  }

  httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) {
      refuse(res, "wrong host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!origin_ok(req)) {
      refuse(res, "wrong origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (is_guarded_path(req.path)) {
      if (!fetch_site_ok(req)) {
        refuse(res, "request from another site");
        return httplib::Server::HandlerResponse::Handled;
      }
      const int src = token_source(req);
      if (src == 0) {
        refuse(res, "missing or wrong launch token");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (src == 1 && !token_equals(opts.token, cookie_value(req, kTokenCookie))) {
        res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + opts.token +
                                         "; Path=/; HttpOnly; SameSite=Strict");
      }
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // -- POST /ipc/<command>
  void handle_ipc(const httplib::Request& req, httplib::Response& res, const std::string& command) {
    if (!valid_command_name(command) || !opts.dispatch) {
      send_json(res, 404, unknown_command_error(command));
      return;
    }
    platform::Json args = platform::Json::object();
    if (!req.body.empty()) {
      auto strict = platform::parse_json_strict(req.body);
      if (!strict || !strict->is_object()) {
        send_json(res, 400,
                  bad_argument_error(command, "args",
                                     strict ? "expected a JSON object" : strict.error().message));
        return;
      }
      args = std::move(strict).value();
    }
    auto answer = std::make_shared<Answer>();
    {
      std::lock_guard lock(wait_mu);
      std::erase_if(waiting, [](const auto& w) { return w.expired(); });
      waiting.push_back(answer);
    }
    auto responder = std::make_shared<Responder>(answer);
    Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.respond = [responder](bool ok, OJson body) { responder->answer->set(ok, std::move(body)); };
    responder.reset();
    bool known = false;
    try {
      known = opts.dispatch(std::move(inv));
    } catch (...) {
      logging::error("panic", "panic caught",
                     {{"location", "bridge dispatch"}, {"payload_type", "other"}});
      send_json(res, 500, AppError::internal("command failed").to_json());
      return;
    }
    if (!known) {
      send_json(res, 404, unknown_command_error(command));
      return;
    }
    std::unique_lock lock(answer->mu);
    answer->cv.wait(lock, [&] { return answer->done || stopping.load(); });
    if (!answer->done) {
      lock.unlock();
      send_json(res, 503, AppError::cancelled("the program is shutting down").to_json());
      return;
    }
    if (answer->ok) {
      send_json(res, 200, answer->body);
      return;
    }
    int status = 422;
    if (answer->abandoned) {
      status = 500;
    } else if (answer->body.is_object() && answer->body.value("kind", "") == "Shell") {
      status = answer->body.value("code", "") == "shell.unknown_command" ? 404 : 400;
    }
    send_json(res, status, answer->body);
  }

  // -- GET /ipc/events
  void handle_events(httplib::Response& res) {
    std::shared_ptr<EventHub::Subscription> sub = opts.events->subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider("text/event-stream", [sub, first](std::size_t,
                                                                       httplib::DataSink& sink) {
      if (*first) {
        *first = false;
        const std::string hello = "retry: 1000\n: connected\n\n";
        return sink.write(hello.data(), hello.size());
      }
      auto f = sub->next(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveEvery));
      if (!f) {
        static const std::string ka = ": keep-alive\n\n";
        return sink.write(ka.data(), ka.size());
      }
      if (f->empty()) {
        sink.done();
        return true;
      }
      return sink.write(f->data(), f->size());
    });
  }

  // -- POST /shell/<group>/<op>
  void handle_shell(const httplib::Request& req, httplib::Response& res,
                    const std::string& group_op) {
    if (!shell_operation_granted(group_op)) {
      send_json(res, 403, forbidden_error("shell operation " + group_op + " is not permitted"));
      return;
    }
    OJson args = OJson::object();
    if (!req.body.empty()) {
      auto parsed = platform::parse_json_strict(req.body);
      if (!parsed) {
        send_json(res, 400, bad_argument_error(group_op, "args", parsed.error().message));
        return;
      }
      args = std::move(*parsed);
    }
    try {
      ShellOpResult r = ops->call(group_op, args);
      send_json(res, r.status, r.body);
    } catch (...) {
      logging::error("panic", "panic caught",
                     {{"location", "bridge shell operation"}, {"payload_type", "other"}});
      send_json(res, 500, AppError::internal("shell operation failed").to_json());
    }
  }

  // -- GET /local?path=
  void handle_local(const httplib::Request& req, httplib::Response& res) {
    auto r = opts.local_scope->read_image(req.get_param_value("path"));
    if (!r) {
      send_json(res, r.error().status, forbidden_error(r.error().message));
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", "default-src 'none'");
    auto owned = std::make_shared<const std::string>(std::move(r->content));
    send_exact(res, owned, owned->data(), owned->size(), r->content_type);
  }

  // -- Embedded files
  void handle_asset(const httplib::Request& req, httplib::Response& res) {
    const AssetTable& table = opts.assets ? *opts.assets : embedded_assets();
    const EmbeddedAsset* a = find_asset(table, req.path);
    if (a == nullptr) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    const std::string type(content_type_for(path));
    res.set_header("Vary", "Accept-Encoding");
    if (path == "/index.html") {
      res.set_header("Content-Security-Policy", csp);
      res.set_header("Cache-Control", "no-cache");
    } else if (path.rfind("/assets/", 0) == 0) {
      res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      res.set_header("Cache-Control", "no-cache");
    }
    if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      send_exact(res, nullptr, reinterpret_cast<const char*>(a->br), a->br_size, type);
      return;
    }
    auto plain = decompress_asset(*a);
    if (!plain) {
      res.status = 500;
      res.set_content("damaged asset", "text/plain");
      return;
    }
    auto owned = std::make_shared<const std::string>(std::move(*plain));
    send_exact(res, owned, owned->data(), owned->size(), type);
  }

  void do_stop() {
    std::call_once(stopped, [&] {
      stopping = true;
      cancel.cancel();
      opts.events->close();
      {
        std::lock_guard lock(wait_mu);
        for (auto& w : waiting) {
          if (auto a = w.lock()) {
            { std::lock_guard al(a->mu); }
            a->cv.notify_all();
          }
        }
      }
      server.stop_listening();
    });
  }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bridge::~Bridge() {
  stop();
}

Result<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions options) {
  if (!options.events || !options.local_scope)
    return AppError::internal("bridge needs an event hub and a local scope");
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  impl->opts = std::move(options);
  if (impl->opts.token.empty()) impl->opts.token = new_launch_token();
  impl->ops = std::make_unique<ShellOperations>(impl->opts.app, impl->opts.updater, impl->cancel);

  auto& svr = impl->server;
  svr.set_payload_max_length(kMaxBodyBytes);
  // Answers are written in pieces; without this, Nagle and the peer's delayed ACK add
  // tens of milliseconds to every command call.
  svr.set_tcp_nodelay(true);
  svr.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    return self->pre_route(req, res);
  });
  svr.Post(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/ipc/", 0) == 0) return self->handle_ipc(req, res, req.path.substr(5));
    if (req.path.rfind("/shell/", 0) == 0) return self->handle_shell(req, res, req.path.substr(7));
    send_json(res, 404, unknown_operation_error(req.path));
  });
  svr.Get(R"(/.*)", [self](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/ipc/events") return self->handle_events(res);
    if (req.path == "/local") return self->handle_local(req, res);
    if (Impl::is_guarded_path(req.path))
      return send_json(res, 404, unknown_operation_error(req.path));
    self->handle_asset(req, res);
  });

  const int port = svr.bind_any_port("127.0.0.1");
  if (port <= 0) return AppError::io(error::code::kIoUnspecified, "could not listen on 127.0.0.1");
  impl->port = port;

  const AssetTable& table = impl->opts.assets ? *impl->opts.assets : embedded_assets();
  std::vector<std::string> hashes(table.script_hashes, table.script_hashes + table.hash_count);
  impl->csp = shell::content_security_policy(impl->opts.csp_hosts, impl->origin(), hashes);

  // The printed URL works at once: the loop is shown to accept before it is handed out.
  if (auto failed = impl->server.start_listening())
    return AppError::io(error::code::kIoUnspecified, "bridge could not accept: " + *failed);
  logging::info("shell", "bridge listening", {{"port", port}});
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

std::uint16_t Bridge::port() const {
  return static_cast<std::uint16_t>(impl_->port);
}
std::string Bridge::origin() const {
  return impl_->origin();
}
std::string Bridge::url() const {
  return origin() + "/#token=" + impl_->opts.token;
}
const std::string& Bridge::token() const {
  return impl_->opts.token;
}
const std::string& Bridge::content_security_policy() const {
  return impl_->csp;
}
void Bridge::stop() {
  if (impl_) impl_->do_stop();
}

}  // namespace qm::shell
