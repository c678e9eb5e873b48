#pragma once
// Runs the program's device code against the sidecar stand-in (tests/standin/sidecar.py)
// as a real child process: a private resource folder links the stand-in where the
// program looks for the sidecar, and the scenario, state and call log live beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/event_sink.h"
#include "platform/files.h"
#include "platform/json.h"
#include "support/test_env.h"

namespace qm::test {

// The phone of the device tests' scenarios.
inline constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

// Records every emitted event; tests wait for the ones they expect.
class FakeApp final : public platform::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  // Waits until `pred` holds for the recorded events (the time-out only bounds a hang).
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds timeout = kHangLimit) const;
  bool wait_for_count(std::string_view name, std::size_t n,
                      std::chrono::milliseconds timeout = kHangLimit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// A resource folder with the stand-in, and the stand-in's environment variables.
class SidecarStandin {
 public:
  // `scenario` is the scenario file's JSON text.
  explicit SidecarStandin(const std::string& scenario);
  void set_scenario(const std::string& scenario);

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path backup_root() const { return tmp_.path() / "backups"; }
  // The stand-in's call log: one JSON object per call.
  std::vector<platform::Json> calls() const;
  std::vector<platform::Json> calls_of(std::string_view subcommand) const;

 private:
  TempDir tmp_;
  ScopedEnv resource_, scenario_, state_, log_;
};

// ---- implementation (header-only: the test build compiles *_test.cpp files)

inline void FakeApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(event), payload});
  }
  cv_.notify_all();
}

inline std::vector<FakeApp::Event> FakeApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

inline std::vector<FakeApp::Event> FakeApp::events_named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

inline bool FakeApp::wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

inline bool FakeApp::wait_for_count(std::string_view name, std::size_t n,
                                    std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<Event>& evs) {
        std::size_t c = 0;
        for (const auto& e : evs)
          if (e.name == name) ++c;
        return c >= n;
      },
      timeout);
}

namespace standin_detail {
inline std::string make_resource_dir(const std::filesystem::path& dir) {
  const std::filesystem::path res = dir / "resources";
  const std::string cmd = "'" + real_python() + "' '" + QM_SOURCE_DIR +
                          "/tests/standin/sidecar_resource.py' '" + res.string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot build the stand-in resource folder";
  return res.string();
}
}  // namespace standin_detail

inline SidecarStandin::SidecarStandin(const std::string& scenario)
    : resource_("QUILLMARK_RESOURCE_DIR", standin_detail::make_resource_dir(tmp_.path())),
      scenario_("QUILLMARK_SIDECAR_SCENARIO", (tmp_.path() / "scenario.json").string()),
      state_("QUILLMARK_SIDECAR_STATE", (tmp_.path() / "state.json").string()),
      log_("QUILLMARK_SIDECAR_LOG", (tmp_.path() / "calls.jsonl").string()) {
  set_scenario(scenario);
  std::filesystem::create_directories(backup_root());
}

inline void SidecarStandin::set_scenario(const std::string& scenario) {
  // Replaced whole by a rename: a poll running meanwhile reads the old or the new
  // scenario, never a half-written one.
  const auto tmp = tmp_.path() / "scenario.json.new";
  write_file(tmp, scenario);
  std::filesystem::rename(tmp, tmp_.path() / "scenario.json");
}

// Children of this test process (alive or not yet reaped), from /proc.
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (ESRCH): it is no child then.
    const auto read = platform::read_whole_file(e.path() / "stat");
    if (!read) continue;
    const std::string& stat = *read;
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// True when `pid` is no longer a child of this process (ended and reaped). Signalling
// the pid instead would be wrong: once reaped, the system may give it to any process.
inline bool child_ended(pid_t pid) {
  const auto children = own_children();
  return std::find(children.begin(), children.end(), pid) == children.end();
}

inline std::vector<platform::Json> SidecarStandin::calls() const {
  std::vector<platform::Json> out;
  std::ifstream in(tmp_.path() / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    out.push_back(platform::Json::parse(line));
  }
  return out;
}

inline std::vector<platform::Json> SidecarStandin::calls_of(std::string_view subcommand) const {
  std::vector<platform::Json> out;
  for (auto& c : calls())
    if (c.value("subcommand", "") == subcommand) out.push_back(c);
  return out;
}

}  // namespace qm::test
