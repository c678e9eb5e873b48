// Quitting the real program while the phone is busy: the quit ends within seconds
// whatever a command waits for, and the backup runner finishes its clean-up before the
// shell it reports through goes away (the sanitizer build checks the memory side).
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "device/standin_fixture.h"
#include "support/headless_program.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::kUdid;

std::string phone_scenario(const std::string& rest) {
  return std::string(R"({"devices":[{"udid":")") + kUdid +
         R"(","name":"Phone","ios":"17.4","productType":"iPhone14,2","paired":true,"willEncrypt":false}])" +
         rest + "}";
}

std::map<std::string, std::string> program_env(const test::TempDir& home) {
  return {{"HOME", home.path().string()},
          {"XDG_CONFIG_HOME", (home / "cfg").string()},
          {"TMPDIR", (home / "tmp").string()},
          {"QUILLMARK_API_BASE", "http://127.0.0.1:9/"},
          {"QUILLMARK_LOG", "info"}};
}

bool process_gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->is_regular_file(ec) ? 1 : 0;
  return n;
}

TEST(ProgramQuit, QuitWhilePairingWaitsEndsTheSidecarAndTheProcess) {
  test::TempDir home;
  fs::create_directories(home / "tmp");
  test::SidecarStandin standin(phone_scenario(R"(,"commands":{"pair":{"hang":true}})"));
  test::HeadlessProgram p(program_env(home), home / "stderr.txt");
  ASSERT_FALSE(p.url().empty()) << test::read_file(home / "stderr.txt");

  test::BridgeAnswer answer;
  std::thread caller([&] { answer = p.call("pair_device", {{"udid", kUdid}}); });
  ASSERT_TRUE(test::eventually([&] { return !standin.calls_of("pair").empty(); }));

  // The pairing would wait for the phone for minutes; the quit ends it at once. stop()
  // kills the program itself if it has not ended a minute after SIGTERM (-1).
  EXPECT_EQ(p.stop(), 0) << test::read_file(home / "stderr.txt");
  caller.join();
  EXPECT_NE(answer.status, 200);
  const auto pairs = standin.calls_of("pair");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(process_gone(pairs[0]["pid"].get<pid_t>()));
}

TEST(ProgramQuit, QuitDuringABackupLetsTheRunnerRemoveThePartialFolderFirst) {
  test::TempDir home;
  fs::create_directories(home / "tmp");
  std::string files = "[";
  for (int i = 0; i < 3000; ++i) {
    files += std::string(i ? "," : "") + R"({"domain":"HomeDomain","relativePath":"Library/f)" +
             std::to_string(i) + R"(","size":16})";
  }
  files += "]";
  test::SidecarStandin standin(
      phone_scenario(R"(,"backup":{"attempts":[{"manifestAt":"start","files":)" + files +
                     R"(,"steps":[{"progress":0},{"progress":50},{"hang":true}]}]})"));
  test::HeadlessProgram p(program_env(home), home / "stderr.txt");
  ASSERT_FALSE(p.url().empty()) << test::read_file(home / "stderr.txt");

  const fs::path root = standin.backup_root();
  ASSERT_EQ(p.call("set_backup_dir", {{"path", root.string()}}).status, 200);
  const auto started = p.call("start_backup", {{"udid", kUdid}, {"full", false}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  // Half of the files are written before the stand-in stops answering.
  ASSERT_TRUE(test::eventually([&] { return files_under(root / kUdid) >= 1500; }));

  EXPECT_EQ(p.stop(), 0) << test::read_file(home / "stderr.txt");
  // The runner was joined before the program ended: the partial folder is gone.
  EXPECT_FALSE(fs::exists(root / kUdid));
  const auto backups = standin.calls_of("backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(process_gone(backups[0]["pid"].get<pid_t>()));
}

}  // namespace
}  // namespace qm
