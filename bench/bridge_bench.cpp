// The loopback bridge: the round trip of a trivial command as the page makes it, and
// the time from starting the program to a bridge that answers (the URL line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/local_scope.h"

namespace {
namespace fs = std::filesystem;

void BM_BridgeRoundTrip(benchmark::State& state) {
  qm::shell::BridgeOptions o;
  o.events = qm::shell::EventHub::create();
  o.local_scope = std::make_shared<qm::shell::LocalScope>();
  o.dispatch = [](qm::shell::Invocation inv) {
    inv.respond(true, nullptr);
    return true;
  };
  auto bridge = qm::shell::Bridge::start(std::move(o));
  if (!bridge) {
    state.SkipWithError("bridge did not start");
    return;
  }
  httplib::Client client("127.0.0.1", (*bridge)->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"X-Quillmark-Token", (*bridge)->token()}};
  for (auto _ : state) {
    auto res = client.Post("/ipc/take_update_outcome", headers, "{}", "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  (*bridge)->stop();
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

// Whole program: spawn `quillmark --headless` on a scratch home and wait for its line.
void BM_StartToReadyBridge(benchmark::State& state) {
  const fs::path exe = fs::path(QM_BINARY_DIR) / "quillmark";
  if (!fs::exists(exe)) {
    state.SkipWithError("quillmark not built");
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("qm-bench-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  std::string env_home = "HOME=" + home.string();
  std::string env_cfg = "XDG_CONFIG_HOME=" + (home / "cfg").string();
  std::string env_api = "QUILLMARK_API_BASE=http://127.0.0.1:9/";
  std::string env_path =
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  char* envp[] = {env_home.data(), env_cfg.data(), env_api.data(), env_path.data(), nullptr};
  std::string exe_s = exe.string();
  std::string flag = "--headless";
  char* argv[] = {exe_s.data(), flag.data(), nullptr};
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe_s.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      state.SkipWithError("spawn failed");
      break;
    }
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    state.PauseTiming();
    ::close(out[0]);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}
BENCHMARK(BM_StartToReadyBridge)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
