#include "support/headless_program.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/http_client.h"

extern char** environ;

namespace qm::test {
namespace fs = std::filesystem;

fs::path HeadlessProgram::binary() {
  return fs::path(QM_BINARY_DIR) / "quillmark";
}

HeadlessProgram::HeadlessProgram(std::map<std::string, std::string> env, fs::path stderr_file)
    : stderr_file_(std::move(stderr_file)) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The program's first-run wipe clears the keychain item: unless a test brings its
  // own session bus, point D-Bus at nothing so the keyring of the person running the
  // tests is never touched.
  all["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmark-test-bus";
  for (auto& [k, v] : env) all[k] = v;
  for (auto& [k, v] : all) env_strings_.push_back(k + "=" + v);
  spawn();
}

void HeadlessProgram::spawn() {
  url_.clear();
  origin_.clear();
  token_.clear();
  std::vector<char*> envp;
  for (auto& s : env_strings_) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string exe = binary().string();
  std::string flag = "--headless";
  char* argv[] = {exe.data(), flag.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // The first line is the page address; give a slow (sanitised) build up to a minute.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = ::read(out[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  ::close(out[0]);
  const auto hash = line.find("/#token=");
  if (line.starts_with("http://127.0.0.1:") && hash != std::string::npos) {
    url_ = line;
    origin_ = line.substr(0, hash);
    token_ = line.substr(hash + 8);
  }
}

HeadlessProgram::~HeadlessProgram() {
  stop();
}

namespace {
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}
}  // namespace

PrivateKeyring::PrivateKeyring(const fs::path& data_home) : data_home_(data_home) {
  fs::create_directories(data_home_);
  // "<address>\n<pid>\n" from a bus that forks into the background.
  const std::string bus =
      run_capture("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
  const auto nl = bus.find('\n');
  if (nl == std::string::npos) return;
  const std::string address = bus.substr(0, nl);
  bus_pid_ = static_cast<pid_t>(std::atoi(bus.c_str() + nl + 1));
  const std::string unlock = "printf %s quillmark-test-keyring | env DBUS_SESSION_BUS_ADDRESS='" +
                             address + "' XDG_DATA_HOME='" + data_home_.string() +
                             "' gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
  if (std::system(unlock.c_str()) != 0) return;
  // The daemon publishes the unlocked "login" collection a moment after the unlocking
  // call returns; a program signing in before that finds no collection to write to.
  // The collection is asked for only once the daemon holds the service's name: a call
  // to the name before that makes the bus start a second daemon, without the password,
  // which takes the name and never has the collection.
  const std::string bus_env = "env DBUS_SESSION_BUS_ADDRESS='" + address + "' ";
  const std::string owned =
      bus_env +
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
  const std::string unlocked =
      bus_env +
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets "
      "/org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get "
      "string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null";
  auto published = [&] {
    return run_capture(owned).find("boolean true") != std::string::npos &&
           run_capture(unlocked).find("boolean false") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!published()) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  address_ = address;
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring daemon leaves with its bus.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

std::map<std::string, std::string> PrivateKeyring::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}, {"XDG_DATA_HOME", data_home_.string()}};
}

std::unique_ptr<EventReader> HeadlessProgram::events() {
  if (origin_.empty()) return nullptr;
  auto r = std::make_unique<EventReader>(origin_, token_);
  if (!r->wait_connected()) return nullptr;
  return r;
}

namespace {
struct Transfer {
  EventReader* reader;
  std::function<void(const char*, std::size_t)> feed;
  std::function<bool()> stopped;
};
std::size_t on_data(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->feed(p, size * n);
  return size * n;
}
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopped() ? 1 : 0;
}
}  // namespace

EventReader::EventReader(const std::string& origin, const std::string& token) {
  thread_ = std::thread([this, url = origin + "/ipc/events", token] {
    Transfer t{this, [this](const char* p, std::size_t n) { feed(p, n); },
               [this] {
                 std::lock_guard lock(mu_);
                 return stop_;
               }};
    CURL* c = curl_easy_init();
    if (c == nullptr) return;
    curl_slist* headers = curl_slist_append(nullptr, ("X-Quillmark-Token: " + token).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  });
}

EventReader::~EventReader() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

// Server-sent events: "event:" and "data:" lines, a blank line ends one event, lines
// starting with ":" are comments.
void EventReader::feed(const char* data, std::size_t n) {
  std::lock_guard lock(mu_);
  pending_.append(data, n);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = pending_.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!name_.empty() || !data_.empty())
        events_.push_back({name_, nlohmann::json::parse(data_, nullptr, false)});
      name_.clear();
      data_.clear();
    } else if (line[0] == ':') {
      connected_ = true;
    } else if (line.starts_with("event:")) {
      name_ = line.substr(line[6] == ' ' ? 7 : 6);
    } else if (line.starts_with("data:")) {
      if (!data_.empty()) data_ += '\n';
      data_ += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
    }
  }
  pending_.erase(0, start);
  cv_.notify_all();
}

bool EventReader::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return connected_; });
}

bool EventReader::wait_for(const std::function<bool(const std::vector<BridgeEvent>&)>& pred,
                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(events_); });
}

std::vector<BridgeEvent> EventReader::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<nlohmann::json> EventReader::payloads(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.data);
  return out;
}

BridgeAnswer HeadlessProgram::call(const std::string& command, const nlohmann::json& args,
                                   std::optional<std::chrono::milliseconds> limit) {
  return call_text(command, args.dump(), limit);
}

BridgeAnswer HeadlessProgram::call_text(const std::string& command, const std::string& body,
                                        std::optional<std::chrono::milliseconds> limit) {
  static platform::HttpClient client;
  auto req = platform::HttpRequest::post_json(origin_ + "/ipc/" + command, body);
  req.headers.push_back({"X-Quillmark-Token", token_});
  req.timeout = limit;
  auto res = client.send(req);
  if (!res) return {0, nullptr};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

void HeadlessProgram::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool HeadlessProgram::restart() {
  stop();
  spawn();
  return !url_.empty();
}

int HeadlessProgram::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A minute bounds a hang; a loaded machine running the sanitised build needs seconds.
  for (int i = 0; i < 1200; ++i) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

}  // namespace qm::test
