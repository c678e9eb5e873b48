#include "support/headless_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/http_client.h"

extern char** environ;

namespace qm::test {
namespace fs = std::filesystem;

fs::path HeadlessProgram::binary() { return fs::path(QM_BINARY_DIR) / "quillmark"; }

HeadlessProgram::HeadlessProgram(std::map<std::string, std::string> env, fs::path stderr_file) {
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
  std::vector<std::string> env_strings;
  for (auto& [k, v] : all) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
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

HeadlessProgram::~HeadlessProgram() { stop(); }

BridgeAnswer HeadlessProgram::call(const std::string& command, const nlohmann::json& args) {
  static platform::HttpClient client;
  auto req = platform::HttpRequest::post_json(origin_ + "/ipc/" + command, args.dump());
  req.headers.push_back({"X-Quillmark-Token", token_});
  auto res = client.send(req);
  if (!res) return {0, nullptr};
  return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
}

int HeadlessProgram::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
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
