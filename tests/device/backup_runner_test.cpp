// Backups through the start command and the runner, against the sidecar stand-in
// writing a real phone folder.
#include "device/backup_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "device/commands.h"
#include "device/sidecar.h"
#include "device/standin_fixture.h"
#include "logging/log.h"

namespace qm::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeApp;
using test::SidecarStandin;

using test::kUdid;

std::string backup_scenario(const std::string& attempts, const std::string& device_extra = "") {
  return std::string(R"({"devices":[{"udid":")") + kUdid +
         R"(","name":"Phone","ios":"17.4","productType":"iPhone14,2","paired":true,"willEncrypt":false)" +
         device_extra + R"(}],"backup":{"attempts":)" + attempts + "}}";
}

ManagerOptions runner_options() {
  ManagerOptions o;
  o.sidecar.retry_delay = 20ms;
  o.poll_fast = 50ms;
  o.backup_idle_step = 50ms;
  o.respawn_delay = 100ms;
  o.heartbeat = 100ms;
  o.reap_timeout = 2000ms;
  return o;
}

struct Rig {
  explicit Rig(const std::string& sc)
      : standin(sc), app(std::make_shared<FakeApp>()), mgr(app, runner_options()) {
    const std::string root = standin.backup_root().string();
    mgr.set_backup_root_source([root]() -> Result<std::string> { return root; });
  }
  fs::path phone_dir() const { return standin.backup_root() / kUdid; }
  bool wait_final() const {
    return app->wait_for([](const std::vector<FakeApp::Event>& evs) {
      for (const auto& e : evs) {
        if (e.name == "backup-complete" || e.name == "backup-error") return true;
        if (e.name == "backup-progress" && e.payload["phase"] == "cancelled") return true;
      }
      return false;
    });
  }
  std::vector<std::string> progress_trace() const {
    std::vector<std::string> out;
    for (const auto& e : app->events_named("backup-progress")) {
      out.push_back(e.payload["phase"].get<std::string>() + " " +
                    std::to_string(e.payload["percent"].get<int>()) + " " +
                    (e.payload["mode"].is_null() ? "null" : e.payload["mode"].get<std::string>()));
    }
    return out;
  }
  SidecarStandin standin;
  std::shared_ptr<FakeApp> app;
  DeviceManager mgr;
};

TEST(BackupRun, ProgressThenCompleteWritesARealFolder) {
  Rig rig(backup_scenario(
      R"([{"steps":[{"progress":0},{"progress":37},{"line":{"$hex":"ff fe 0a"}},{"line":"not json"},)"
      R"({"line":{"ok":true,"event":"progress","percent":99}},{"line":{"event":"progress","percent":300}},)"
      R"({"progress":100}],"mode":"incremental"}])"));
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.wait_final());
  ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
  EXPECT_EQ(rig.progress_trace(),
            (std::vector<std::string>{"starting 0 null", "in_progress 0 incremental",
                                      "in_progress 0 incremental", "in_progress 37 incremental",
                                      "in_progress 100 incremental", "complete 100 incremental"}));
  const auto done = rig.app->events_named("backup-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["udid"], kUdid);
  EXPECT_EQ(fs::path(done[0].payload["backupPath"].get<std::string>()), rig.phone_dir());
  EXPECT_TRUE(fs::is_regular_file(rig.phone_dir() / "Manifest.db"));
  EXPECT_TRUE(rig.app->events_named("backup-error").empty());
  EXPECT_FALSE(rig.mgr.backup_in_flight());
  const auto calls = rig.standin.calls_of("backup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], (nlohmann::json{"backup", "--udid", kUdid, "--dir",
                                              rig.standin.backup_root().string()}));
}

TEST(BackupRun, LinkDropRespawnsWithTheSameFullChoice) {
  Rig rig(backup_scenario(
      R"([{"steps":[{"progress":0},{"progress":40},{"linkDrop":{"error":"LockdowndConnectFailed","detail":"lost"}}]},)"
      R"({"steps":[{"progress":40},{"progress":100}]}])"));
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, true).has_value());
  ASSERT_TRUE(rig.wait_final());
  ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
  const auto rec = rig.app->events_named("backup-reconnecting");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(platform::dump_json(rec[0].payload),
            R"({"attempt":2,"maxAttempts":3,"errorCode":"LockdowndConnectFailed"})");
  EXPECT_EQ(rig.app->events_named("backup-complete").size(), 1u);
  const auto calls = rig.standin.calls_of("backup");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"].back(), "--full");
  EXPECT_EQ(calls[1]["argv"].back(), "--full");
  // The reaper may still be collecting the last child when the final event is out.
  for (const auto& c : calls)
    EXPECT_TRUE(test::eventually([&] { return test::child_ended(c["pid"].get<pid_t>()); }));
}

TEST(BackupRun, ThirdDropEndsWithARetryableError) {
  Rig rig(backup_scenario(
      R"([{"steps":[{"progress":5},{"linkDrop":{"error":"DeviceDisconnectedOrTimeout","detail":"gone"}}]}])"));
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.wait_final());
  ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
  std::vector<int> attempts;
  for (const auto& e : rig.app->events_named("backup-reconnecting"))
    attempts.push_back(e.payload["attempt"].get<int>());
  EXPECT_EQ(attempts, (std::vector<int>{2, 3}));
  const auto err = rig.app->events_named("backup-error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(platform::dump_json(err[0].payload),
            R"({"errorCode":"DeviceDisconnectedOrTimeout","detail":"gone","isRetryable":true})");
  EXPECT_EQ(rig.standin.calls_of("backup").size(), 3u);
}

TEST(BackupRun, CancelKillsTheChildAndRemovesThePartialFolder) {
  Rig rig(backup_scenario(
      R"([{"steps":[{"progress":0},{"progress":10},{"hang":true}],"manifestAt":"start"}])"));
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.app->wait_for([](const auto& evs) {
    for (const auto& e : evs)
      if (e.name == "backup-progress" && e.payload["percent"] == 10) return true;
    return false;
  }));
  EXPECT_TRUE(fs::exists(rig.phone_dir()));
  // A second start while this one runs is refused.
  auto again = commands::start_backup(rig.mgr, kUdid, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "backup already in progress");
  EXPECT_STREQ(again.error().code(), "device.sidecar");

  ASSERT_TRUE(test::eventually([&] { return !rig.standin.calls_of("backup").empty(); }));
  ASSERT_TRUE(commands::cancel_backup(rig.mgr).has_value());
  EXPECT_TRUE(commands::cancel_backup(rig.mgr).has_value() || !rig.mgr.backup_in_flight());
  ASSERT_TRUE(rig.wait_final());
  ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
  EXPECT_EQ(rig.progress_trace().back(), "cancelled 0 null");
  EXPECT_TRUE(rig.app->events_named("backup-error").empty());
  EXPECT_FALSE(fs::exists(rig.phone_dir()));
  const auto calls = rig.standin.calls_of("backup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return test::child_ended(calls[0]["pid"].get<pid_t>()); }));
  auto none = commands::cancel_backup(rig.mgr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no backup in progress");
}

TEST(BackupRun, CancelKeepsAFolderThatExistedBefore) {
  Rig rig(backup_scenario(R"([{"steps":[{"progress":0},{"progress":10},{"hang":true}]}])"));
  fs::create_directories(rig.phone_dir());
  test::write_file(rig.phone_dir() / "earlier.txt", "old");
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.app->wait_for([](const auto& evs) {
    for (const auto& e : evs)
      if (e.name == "backup-progress" && e.payload["percent"] == 10) return true;
    return false;
  }));
  ASSERT_TRUE(commands::cancel_backup(rig.mgr).has_value());
  ASSERT_TRUE(rig.wait_final());
  ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
  EXPECT_TRUE(fs::exists(rig.phone_dir() / "earlier.txt"));
}

TEST(BackupRun, FailureEndingsTable) {
  struct Case {
    const char* name;
    std::string attempts;
    std::string want_code;
    bool retryable;
    bool folder_kept;
    std::string detail_prefix;
  };
  const std::vector<Case> cases = {
      {"disk full removes the partial folder",
       R"([{"manifestAt":"start","steps":[{"progress":0},{"fail":{"error":"DiskFull","detail":"no space"}}]}])",
       "DiskFull", true, false, "no space"},
      {"locked keeps the folder",
       R"([{"manifestAt":"start","steps":[{"progress":0},{"fail":{"error":"DeviceLocked","detail":"locked"}}]}])",
       "DeviceLocked", true, true, "locked"},
      {"no started event",
       R"([{"emitStarted":false,"manifestAt":"start","stderr":["diag )" + std::string(40, 'c') +
           R"("],"steps":[{"progress":50}]}])",
       "InternalError", false, true, "sidecar exited with status -1: no started event"},
      {"no complete event",
       R"([{"emitComplete":false,"manifestAt":"start","steps":[{"progress":50}]}])",
       "InternalError", false, true, "sidecar exited with status -1: no complete event"},
      {"sidecar cancelled itself",
       R"([{"manifestAt":"start","steps":[{"progress":20},{"cancelled":true}],"emitComplete":false}])",
       "Cancelled", false, true, "Cancelled by user"},
  };
  for (const auto& c : cases) {
    Rig rig(backup_scenario(c.attempts));
    ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value()) << c.name;
    ASSERT_TRUE(rig.wait_final()) << c.name;
    ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit)) << c.name;
    const auto err = rig.app->events_named("backup-error");
    ASSERT_EQ(err.size(), 1u) << c.name;
    EXPECT_EQ(err[0].payload["errorCode"], c.want_code) << c.name;
    EXPECT_EQ(err[0].payload["isRetryable"], c.retryable) << c.name;
    const std::string detail = err[0].payload["detail"].get<std::string>();
    EXPECT_EQ(detail.rfind(c.detail_prefix, 0), 0u) << c.name << ": " << detail;
    EXPECT_EQ(detail.find(std::string(40, 'c')), std::string::npos)
        << c.name;  // the tail is redacted
    // Only a full disk or a cancellation removes the folder the sidecar began.
    EXPECT_EQ(fs::exists(rig.phone_dir() / "Manifest.db"), c.folder_kept) << c.name;
    EXPECT_FALSE(rig.mgr.backup_in_flight()) << c.name;
  }
}

TEST(BackupRun, ShutdownKillsTheChildAndWaitsForTheRunnersCleanUp) {
  Rig rig(backup_scenario(
      R"([{"steps":[{"progress":0},{"progress":10},{"hang":true}],"manifestAt":"start"}])"));
  logging::Capture cap;
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.app->wait_for([](const auto& evs) {
    for (const auto& e : evs)
      if (e.name == "backup-progress" && e.payload["percent"] == 10) return true;
    return false;
  }));
  // The stand-in records the call (with its pid) when it starts to hang.
  ASSERT_TRUE(test::eventually([&] { return !rig.standin.calls_of("backup").empty(); }));
  rig.mgr.shutdown();
  // When shutdown returns, the runner has reaped the child, removed the partial folder
  // and sent its last event: nothing of it runs on after the program's exit.
  EXPECT_EQ(cap.find("app exit: killed in-flight backup sidecar").size(), 1u);
  EXPECT_EQ(rig.progress_trace().back(), "cancelled 0 null");
  EXPECT_FALSE(fs::exists(rig.phone_dir()));
  EXPECT_TRUE(rig.mgr.wait_idle(std::chrono::milliseconds(0)));
  const auto calls = rig.standin.calls_of("backup");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return test::child_ended(calls[0]["pid"].get<pid_t>()); }));
  // Nothing starts after the shutdown.
  auto late = commands::start_backup(rig.mgr, kUdid, false);
  EXPECT_FALSE(late.has_value());
  rig.mgr.start_polling();
  EXPECT_TRUE(rig.mgr.wait_idle(std::chrono::milliseconds(0)));
}

TEST(BackupRun, PollingPausesWhileABackupRuns) {
  Rig rig(backup_scenario(
      R"([{"steps":[{"progress":0},{"progress":10,"delaySec":0.6},{"progress":100}]}])"));
  rig.mgr.start_polling();
  ASSERT_TRUE(rig.app->wait_for_count("device-status", 1));
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.app->wait_for([](const auto& evs) {
    for (const auto& e : evs)
      if (e.name == "backup-progress" && e.payload["percent"] == 0 &&
          e.payload["phase"] == "in_progress")
        return true;
    return false;
  }));
  // Give an in-flight poll time to finish, then count: no poll starts while the backup runs.
  std::this_thread::sleep_for(250ms);
  const std::size_t lists = rig.standin.calls_of("list").size();
  ASSERT_TRUE(rig.wait_final());
  const bool still_running = rig.app->events_named("backup-complete").empty();
  EXPECT_FALSE(still_running);
  EXPECT_LE(rig.standin.calls_of("list").size(), lists + 1);
  rig.mgr.shutdown();
  ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
}

TEST(BackupRun, CancelDuringTheRespawnPauseStartsNoNewChild) {
  Rig rig(backup_scenario(
      R"([{"steps":[{"progress":5},{"linkDrop":true}]},{"steps":[{"progress":100}]}])"));
  // A long pause, so the cancellation lands inside it.
  ManagerOptions o = runner_options();
  o.respawn_delay = 30s;
  DeviceManager mgr(rig.app, o);
  const std::string root = rig.standin.backup_root().string();
  mgr.set_backup_root_source([root]() -> Result<std::string> { return root; });
  ASSERT_TRUE(commands::start_backup(mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.app->wait_for_count("backup-reconnecting", 1));
  ASSERT_TRUE(commands::cancel_backup(mgr).has_value());
  ASSERT_TRUE(rig.wait_final());
  ASSERT_TRUE(mgr.wait_idle(test::kHangLimit));
  EXPECT_EQ(rig.progress_trace().back(), "cancelled 0 null");
  EXPECT_EQ(rig.standin.calls_of("backup").size(), 1u);
  EXPECT_FALSE(fs::exists(rig.phone_dir()));
  EXPECT_TRUE(rig.app->events_named("backup-error").empty());
}

TEST(BackupRun, RespawnWithoutTheSidecarEndsAsInternalError) {
  // The first child waits at its link drop until the test has taken the executable away.
  Rig rig(backup_scenario(
      R"([{"stderr":["first child said serialnumber: ABCDEFGHIJKL"],"steps":[{"progress":5},)"
      R"({"waitFor":"go","linkDrop":true}]}])"));
  ASSERT_TRUE(commands::start_backup(rig.mgr, kUdid, false).has_value());
  ASSERT_TRUE(rig.app->wait_for([](const std::vector<FakeApp::Event>& evs) {
    for (const auto& e : evs)
      if (e.name == "backup-progress" && e.payload["percent"] == 5) return true;
    return false;
  }));
  // The executable disappears before the respawn: taken out of the rig's own resource
  // folder, not by pointing the environment elsewhere while the runner's thread reads it.
  ASSERT_TRUE(fs::remove(rig.standin.dir() / "resources" / sidecar::kSidecarRelativePath));
  test::write_file(rig.standin.dir() / "go", "");
  ASSERT_TRUE(rig.wait_final());
  ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
  const auto err = rig.app->events_named("backup-error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].payload["errorCode"], "InternalError");
  EXPECT_EQ(err[0].payload["isRetryable"], false);
  const std::string detail = err[0].payload["detail"].get<std::string>();
  EXPECT_EQ(detail.rfind("sidecar binary not found at expected path\n", 0), 0u) << detail;
  EXPECT_NE(detail.find("serialnumber: <SERIAL_REDACTED>"), std::string::npos) << detail;
}

// The sidecar writes the backup under the program's file-creation mask (022 here, as
// usual), which would leave the phone's folder open to every user: the folder is made
// private before the backup starts, whether the backup makes it or finds it there. One
// the program cannot call its own (a link, a file, another user's folder) is refused,
// left as it was, and no backup starts.
TEST(BackupRun, ThePhonesFolderIsPrivateOrTheBackupIsRefused) {
  test::ScopedUmask usual(022);
  struct Case {
    const char* name;
    // Plants what is at the phone's folder; `outside` is a folder elsewhere.
    std::function<void(const fs::path& phone, const fs::path& outside)> plant;
    bool refused;
  };
  const Case cases[] = {
      {"nothing yet", [](const fs::path&, const fs::path&) {}, false},
      {"an earlier backup open to others",
       [](const fs::path& phone, const fs::path&) {
         fs::create_directories(phone);
         fs::permissions(phone, fs::perms(0755));
       },
       false},
      {"a link to a folder elsewhere",
       [](const fs::path& phone, const fs::path& outside) {
         fs::create_directories(phone.parent_path());
         fs::create_directory_symlink(outside, phone);
       },
       true},
      {"a file", [](const fs::path& phone, const fs::path&) { test::write_file(phone, "x"); },
       true},
      {"another user's folder",
       [](const fs::path& phone, const fs::path&) {
         fs::create_directories(phone);
         fs::permissions(phone, fs::perms(0777));
         ASSERT_EQ(::chown(phone.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's folder" && ::geteuid() != 0)
      continue;  // only the superuser can give a folder to another user
    Rig rig(backup_scenario(R"([{}])"));
    test::TempDir outside;
    fs::permissions(outside.path(), fs::perms(0755));
    c.plant(rig.phone_dir(), outside.path());
    struct stat before {};
    ASSERT_EQ(::lstat(rig.phone_dir().c_str(), &before) == 0, std::string(c.name) != "nothing yet");

    auto started = commands::start_backup(rig.mgr, kUdid, false);
    if (c.refused) {
      ASSERT_FALSE(started.has_value());
      EXPECT_STREQ(started.error().code(), "device.unspecified");
      EXPECT_TRUE(started.error().message().starts_with("The phone's folder in the backup folder "))
          << started.error().message();
      EXPECT_EQ(started.error().message().find(kUdid), std::string::npos);
      EXPECT_FALSE(rig.mgr.backup_in_flight());
      EXPECT_TRUE(rig.standin.calls_of("backup").empty());
      struct stat after {};
      ASSERT_EQ(::lstat(rig.phone_dir().c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(fs::status(outside.path()).permissions(), fs::perms(0755));
      EXPECT_TRUE(fs::is_empty(outside.path()));
      continue;
    }
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(rig.wait_final());
    ASSERT_TRUE(rig.mgr.wait_idle(test::kHangLimit));
    ASSERT_EQ(rig.app->events_named("backup-complete").size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(rig.phone_dir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << (st.st_mode & 07777);
    EXPECT_TRUE(fs::exists(rig.phone_dir() / "Manifest.db"));
  }
}

TEST(BackupSizeCount, RegularFilesOnlyLinksNotFollowed) {
  test::TempDir tmp;
  test::write_file(tmp / "a", std::string(10, 'a'));
  test::write_file(tmp / "b", std::string(20, 'b'));
  test::write_file(tmp / "c", std::string(30, 'c'));
  test::write_file(tmp.path() / "sub" / "d", std::string(40, 'd'));
  test::TempDir other;
  test::write_file(other / "big", std::string(100000, 'x'));
  fs::create_symlink(other / "big", tmp / "link");
  fs::create_directory_symlink(other.path(), tmp / "dirlink");
  EXPECT_EQ(sum_directory_bytes(tmp.path()), 100u);
  EXPECT_EQ(sum_directory_bytes(tmp / "missing"), 0u);
}

}  // namespace
}  // namespace qm::device
