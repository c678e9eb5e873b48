// The loopback bridge: the round trip of a trivial command as the page makes it, and
// the time from starting the program to a bridge that answers (the URL line). Each runs
// its floor in the same run: the same call, on the same client, to a bare server of the
// same HTTP library; and a bare HTTP server of Node (which the interface's build needs)
// on the loopback address, started the same way until it prints its address. Goals: a
// round trip <= 0.15 ms and a ready bridge <= 50 ms after exec, both medians. The same
// call through the whole program (its dispatcher and the command's task) is measured
// beside the same floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge.h"
#include "shell/event_hub.h"
#include "shell/local_scope.h"
#include "support/headless_program.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr const char* kCommand = "/ipc/take_update_outcome";

// One call as the page makes it; its time in ms, or a negative number when it failed.
double timed_call(httplib::Client& client, const httplib::Headers& headers) {
  const auto t0 = Clock::now();
  auto res = client.Post(kCommand, headers, "{}", "application/json");
  const double ms = ms_since(t0);
  return res && res->status == 200 ? ms : -1;
}

httplib::Client page_client(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  return client;
}

// The floor: the same calls to a bare server of the library the bridge is built on.
std::vector<double> floor_round_trips(int calls) {
  httplib::Server bare;
  bare.set_tcp_nodelay(true);
  bare.Post(kCommand, [](const httplib::Request&, httplib::Response& res) {
    res.set_content("null", "application/json");
  });
  const int port = bare.bind_to_any_port("127.0.0.1");
  std::vector<double> out;
  if (port <= 0) return out;
  std::thread listener([&] { bare.listen_after_bind(); });
  auto client = page_client(port);
  for (int i = 0; i < calls; ++i) {
    const double ms = timed_call(client, {});
    if (ms < 0) break;
    out.push_back(ms);
  }
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bare.stop();
  listener.join();
  return out;
}

// The benchmark's calls, each timed; stops at the first that fails.
std::vector<double> time_calls(benchmark::State& state, httplib::Client& client,
                               const httplib::Headers& headers) {
  std::vector<double> calls;
  for (auto _ : state) {
    const double ms = timed_call(client, headers);
    if (ms < 0) {
      state.SkipWithError("call failed");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    calls.push_back(ms);
  }
  return calls;
}

void report_round_trips(benchmark::State& state, const char* what, const std::vector<double>& calls,
                        const std::vector<double>& floor) {
  const double ours = median(calls) * 1000.0, bare = median(floor) * 1000.0;
  state.counters["median_us"] = ours;
  state.counters["floor_median_us"] = bare;
  state.counters["vs_floor"] = ours / bare;
  std::printf("%s: median %.1f us, bare server %.1f us, ratio %.2f (goal <= 150 us)\n", what, ours,
              bare, ours / bare);
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  constexpr int kFloorCalls = 5000;
  const std::vector<double> floor = floor_round_trips(kFloorCalls);
  if (floor.size() != kFloorCalls) {
    state.SkipWithError("the floor server did not answer");
    return;
  }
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
  auto client = page_client((*bridge)->port());
  const httplib::Headers headers = {{"X-Quillmark-Token", (*bridge)->token()}};
  const std::vector<double> calls = time_calls(state, client, headers);
  (*bridge)->stop();
  report_round_trips(state, "round trip", calls, floor);
}
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Iterations(20000);

// The same call through the whole program as the page makes it: `quillmark --headless`,
// its dispatcher and the command's own task, beside the same floor.
void BM_ProgramRoundTrip(benchmark::State& state) {
  constexpr int kFloorCalls = 5000;
  const std::vector<double> floor = floor_round_trips(kFloorCalls);
  if (floor.size() != kFloorCalls) {
    state.SkipWithError("the floor server did not answer");
    return;
  }
  const fs::path home = fs::temp_directory_path() / ("qm-bench-rt-" + std::to_string(::getpid()));
  fs::create_directories(home / "tmp");
  std::vector<double> calls;
  {
    qm::test::HeadlessProgram program(
        {{"HOME", home.string()},
         {"XDG_CONFIG_HOME", (home / "cfg").string()},
         {"TMPDIR", (home / "tmp").string()},
         {"QUILLMARK_API_BASE", "http://127.0.0.1:9/"},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmark-bench"}},
        home / "stderr.txt");
    const std::string& url = program.url();
    const auto colon = url.rfind(':'), slash = url.find('/', colon), token = url.find("token=");
    if (url.empty() || colon == std::string::npos || slash == std::string::npos ||
        token == std::string::npos) {
      state.SkipWithError("the program gave no address");
      return;
    }
    auto client = page_client(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    const httplib::Headers headers = {{"X-Quillmark-Token", url.substr(token + 6)}};
    calls = time_calls(state, client, headers);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  report_round_trips(state, "program round trip", calls, floor);
}
BENCHMARK(BM_ProgramRoundTrip)->UseManualTime()->Iterations(5000);

// Starts `argv` with `envp` and standard output on a pipe; the ms until its first line
// (negative when it ended first). The program is then stopped.
double ms_to_first_line(char* const argv[], char* const envp[]) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  char c = 0;
  bool line = false;
  while (::read(out[0], &c, 1) == 1) {
    if (c == '\n') {
      line = true;
      break;
    }
  }
  const double ms = ms_since(t0);
  ::close(out[0]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return line ? ms : -1;
}

// Whole program: spawn `quillmark --headless` on a scratch home and wait for its line;
// before each start, the floor's.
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
  std::string node = "node", eval = "-e",
              script =
                  "require('http').createServer((q, r) => r.end('null'))"
                  ".listen(0, '127.0.0.1', function () {"
                  " console.log('http://127.0.0.1:' + this.address().port + '/'); })";
  char* floor_argv[] = {node.data(), eval.data(), script.data(), nullptr};
  // The first start of a new home is a first launch (it wipes and writes its marker);
  // the ones measured are the launches a person makes every day.
  if (ms_to_first_line(argv, envp) < 0) {
    state.SkipWithError("the program gave no address");
    return;
  }
  std::vector<double> ours, floor;
  for (auto _ : state) {
    const double f = ms_to_first_line(floor_argv, envp);
    const double q = ms_to_first_line(argv, envp);
    if (f < 0 || q < 0) {
      state.SkipWithError(f < 0 ? "node's http server gave no address"
                                : "the program gave no address");
      break;
    }
    state.SetIterationTime(q / 1000.0);
    floor.push_back(f);
    ours.push_back(q);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  const double q = median(ours), f = median(floor);
  state.counters["median_ms"] = q;
  state.counters["floor_median_ms"] = f;
  state.counters["vs_floor"] = q / f;
  std::printf(
      "start to ready bridge: median %.1f ms, node http server %.1f ms, ratio %.2f "
      "(goal <= 50 ms)\n",
      q, f, q / f);
}
BENCHMARK(BM_StartToReadyBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
