#include "support/service_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "support/test_env.h"

namespace qm::test {
namespace {

std::string source_dir() {
  if (const char* env = std::getenv("QM_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
  return QM_SOURCE_DIR;
}

platform::HttpClient& admin_client() {
  static platform::HttpClient client(
      platform::HttpClientOptions{.timeout = std::chrono::seconds(30),
                                  .connect_timeout = std::chrono::seconds(10),
                                  .user_agent = ""});
  return client;
}

std::string query_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

ServiceStandin& ServiceStandin::instance() {
  static ServiceStandin s;
  return s;
}

ServiceStandin::ServiceStandin() {
  start();
}

void ServiceStandin::start() {
  const std::string script =
      (std::filesystem::path(source_dir()) / "tests/standin/service.py").string();
  const std::string python = real_python();  // resolved before fork (only exec runs in the child)
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    start_error_ = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    // The stand-in must not outlive a test binary that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {python.c_str(), "-u", script.c_str(), "--port", "0", nullptr};
    ::execv(python.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_ = pid;
  stdout_fd_ = fds[0];

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      start_error_ = "the service stand-in printed no base URL in time";
      return;
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) {
      start_error_ = "the service stand-in exited before printing its base URL";
      return;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.erase(line.find('\n'));
  if (line.rfind("http://127.0.0.1:", 0) != 0) {
    start_error_ = "unexpected first line from the service stand-in: " + line;
    return;
  }
  if (line.back() != '/') line += '/';
  base_url_ = line;
}

ServiceStandin::~ServiceStandin() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

platform::Json ServiceStandin::admin(const std::string& method, const std::string& path,
                                     const std::optional<platform::Json>& body) {
  platform::HttpRequest req;
  req.method = method;
  req.url = base_url_ + "__admin/" + path;
  if (body) req.body = platform::BytesBody{platform::dump_json(*body), "application/json"};
  auto resp = admin_client().send(req);
  if (!resp) {
    ADD_FAILURE() << "admin " << method << " " << path << " failed: " << resp.error().description;
    return nullptr;
  }
  if (!resp->is_success()) {
    ADD_FAILURE() << "admin " << method << " " << path << " answered " << resp->status << ": "
                  << resp->body;
    return nullptr;
  }
  if (resp->body.empty()) return nullptr;
  auto v = platform::parse_json_strict(resp->body);
  if (!v) {
    ADD_FAILURE() << "admin " << method << " " << path << " answered non-JSON: " << resp->body;
    return nullptr;
  }
  return std::move(*v);
}

void ServiceStandin::reset() {
  admin("POST", "reset", platform::Json::object());
}

platform::Json ServiceStandin::seed_user(const std::string& email, const std::string& password,
                                         platform::Json extra) {
  platform::Json body = platform::Json::object();
  body["email"] = email;
  body["password"] = password;
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  platform::Json out = admin("POST", "users", body);
  return out.is_object() && out.contains("user") ? out["user"] : platform::Json(nullptr);
}

void ServiceStandin::delete_user(const std::string& id) {
  admin("DELETE", "users/" + query_escape(id));
}

void ServiceStandin::config(const platform::Json& settings) {
  admin("POST", "config", settings);
}

void ServiceStandin::script(const std::string& endpoint, const platform::Json& responses,
                            const std::optional<std::string>& method) {
  platform::Json body = platform::Json::object();
  body["endpoint"] = endpoint;
  if (method) body["method"] = *method;
  body["responses"] = responses;
  admin("POST", "script", body);
}

platform::Json ServiceStandin::requests(const std::optional<std::string>& endpoint) {
  const std::string path = endpoint ? "requests?endpoint=" + query_escape(*endpoint) : "requests";
  platform::Json out = admin("GET", path);
  if (!out.is_object() || !out.contains("requests")) return platform::Json::array();
  return out["requests"];
}

std::size_t ServiceStandin::count_requests(const std::string& endpoint) {
  return requests(endpoint).size();
}

bool ServiceStandin::wait_for_requests(const std::string& endpoint, std::size_t n,
                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_requests(endpoint) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count_requests(endpoint) >= n;
}

platform::Json ServiceStandin::tokens() {
  return admin("GET", "tokens");
}

void ServiceStandin::expire_tokens(const platform::Json& which) {
  admin("POST", "tokens/expire", which);
}

void ServiceTest::SetUp() {
  auto& s = ServiceStandin::instance();
  ASSERT_TRUE(s.running()) << "service stand-in not running: " << s.start_error();
  s.reset();
}

}  // namespace qm::test
