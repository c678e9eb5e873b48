// The whole start-up sequence, each run in a fresh child process: logging is installed
// once per process, and the panic hook replaces std::terminate for good.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/fake_app_handle.h"
#include "app/panic.h"
#include "app/startup.h"
#include "logging/log.h"
#include "support/test_env.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// A shell that runs the core through one short life: setup, one command, exit.
class ScriptedShell final : public Shell {
 public:
  explicit ScriptedShell(ShellOptions o) : options(o) {}
  ShellOptions options;
  int run(ShellCallbacks cb) override {
    auto app = std::make_shared<test::FakeAppHandle>();
    cb.setup(app);
    // The answer comes from the command's own task; like a real shell, this one waits
    // for it (the responder owns what it writes, so a late answer writes nothing freed).
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = answered->get_future();
    const bool taken = cb.dispatch(
        {"log_from_frontend",
         {{"level", "warn"}, {"target", "frontend::ui"}, {"message", "hello from the page"}},
         [answered](bool ok, nlohmann::ordered_json) { answered->set_value(ok); }});
    const bool answered_ok =
        taken && answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready &&
        answer.get();
    // A name the core does not know is not taken: the shell answers it.
    const bool unknown_taken = cb.dispatch(
        {"no_such_command", nlohmann::json::object(), [](bool, nlohmann::ordered_json) {}});
    cb.on_second_instance();
    cb.on_exit();
    // The exit status tells the parent what the shell saw.
    return (answered_ok ? 1 : 0) | (unknown_taken ? 2 : 0) | (options.register_updater ? 4 : 0) |
           (options.headless ? 8 : 0) | (app->requests().size() == 5 ? 16 : 0);
  }
};

// The child process re-runs the test from the start; it finds the parent's home through
// this variable instead of making a new one.
constexpr const char* kHomeVar = "QM_RUN_TEST_HOME";

struct RunFixture : ::testing::Test {
  std::unique_ptr<test::TempDir> own_home;
  std::unique_ptr<test::ScopedEnv> env_marker;
  fs::path home = [this] {
    if (const char* h = std::getenv(kHomeVar)) return fs::path(h);
    own_home = std::make_unique<test::TempDir>();
    env_marker = std::make_unique<test::ScopedEnv>(kHomeVar, own_home->path().string());
    return own_home->path();
  }();
  test::ScopedEnv env_home{"HOME", home.string()};
  test::ScopedEnv env_cfg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  test::ScopedEnv env_log{"QUILLMARK_LOG", std::nullopt};
  // The first-run wipe clears the keychain item: never the one of the person running
  // the tests.
  test::ScopedEnv env_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmark-test-bus"};
  fs::path log_dir = home / "cfg" / "Quillmark" / "logs";

  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  std::string log_text() const {
    std::string all;
    if (!fs::exists(log_dir)) return all;
    for (auto& e : fs::directory_iterator(log_dir)) all += test::read_file(e.path());
    return all;
  }

  static ShellFactory factory(std::string_view config,
                              std::function<std::unique_ptr<Shell>(const ShellOptions&)> make) {
    return ShellFactory{"testshell", "9.9.9", config, std::move(make)};
  }
};

[[noreturn]] void run_and_exit(const ShellFactory& f, bool headless) {
  std::string prog = "quillmark";
  std::string flag = "--headless";
  char* argv[] = {prog.data(), flag.data(), nullptr};
  std::exit(run(headless ? 2 : 1, argv, f));
}

TEST_F(RunFixture, FullLifeInOrder) {
  auto f = factory("{}", [](const ShellOptions& o) { return std::make_unique<ScriptedShell>(o); });
  // answered ok(1) + updater(4) + headless(8) + 2 setup + 3 second-instance requests(16).
  EXPECT_EXIT(run_and_exit(f, true), ::testing::ExitedWithCode(1 | 4 | 8 | 16), "");
  const std::string log = log_text();
  const char* in_order[] = {"Quillmark started", "testshell=\"9.9.9\"",
                            "image processor capabilities", "host disk space at startup",
                            "hello from the page"};
  std::size_t at = 0;
  for (const char* piece : in_order) {
    const auto pos = log.find(piece, at);
    ASSERT_NE(pos, std::string::npos) << piece << "\n" << log;
    at = pos;
  }
  EXPECT_NE(log.find("no persisted session in keyring"), std::string::npos);
  EXPECT_EQ(log.find("log retention sweep"), std::string::npos);
}

TEST_F(RunFixture, RetentionLineAfterLoggingStarts) {
  // An earlier launch of this version: a first launch would wipe the old logs instead.
  test::write_file(log_dir.parent_path() / ".install_marker",
                   std::string("v2\napp_version=") + QM_VERSION + "\n");
  for (int i = 1; i <= 10; ++i) {
    test::write_file(
        log_dir / ("quillmark.2020-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i)),
        "old\n");
  }
  auto f = factory("{}", [](const ShellOptions& o) { return std::make_unique<ScriptedShell>(o); });
  EXPECT_EXIT(run_and_exit(f, false), ::testing::ExitedWithCode(1 | 4 | 16), "");
  const std::string log = log_text();
  EXPECT_NE(log.find("log retention sweep: dropped files older than the 7 most recent pruned=3"),
            std::string::npos)
      << log;
}

TEST_F(RunFixture, FirstLaunchWipesBeforeLoggingAndReportsIt) {
  test::write_file(log_dir / "quillmark.2020-01-01", "old\n");
  auto f = factory("{}", [](const ShellOptions& o) { return std::make_unique<ScriptedShell>(o); });
  EXPECT_EXIT(run_and_exit(f, false), ::testing::ExitedWithCode(1 | 4 | 16),
              "fresh install detected, wiping");
  EXPECT_FALSE(std::filesystem::exists(log_dir / "quillmark.2020-01-01"));
  EXPECT_TRUE(std::filesystem::exists(log_dir.parent_path() / ".install_marker"));
  EXPECT_NE(log_text().find("first-run check: local data wiped (session, cache, settings, earlier "
                            "logs) verdict=FirstLaunch"),
            std::string::npos);
}

TEST_F(RunFixture, PlaceholderKeyLeavesTheUpdaterOut) {
  auto f = factory(R"({"pubkey":"TODO_PROVIDE_SIGNING_KEY"})",
                   [](const ShellOptions& o) { return std::make_unique<ScriptedShell>(o); });
  EXPECT_EXIT(run_and_exit(f, false), ::testing::ExitedWithCode(1 | 16), "");
  EXPECT_NE(log_text().find("auto-updates will NOT work for end users."), std::string::npos);
}

TEST_F(RunFixture, FailuresBeforeTheEventLoopEndWith101) {
  auto throws = factory(
      "{}", [](const ShellOptions&) -> std::unique_ptr<Shell> { throw std::runtime_error("bad"); });
  EXPECT_EXIT(run_and_exit(throws, true), ::testing::ExitedWithCode(101),
              "creating the generated application context panicked");

  auto null_shell =
      factory("{}", [](const ShellOptions&) -> std::unique_ptr<Shell> { return nullptr; });
  EXPECT_EXIT(run_and_exit(null_shell, true), ::testing::ExitedWithCode(101),
              "error while building the application");
  EXPECT_NE(log_text().find("panic caught"), std::string::npos);
}

TEST_F(RunFixture, NoLogFileMeansNoStart) {
  // The configuration folder is a plain file: the log folder cannot be made.
  test::write_file(home / "cfg", "x");
  // Were the shell built, the child would end with the shell's status, not 101.
  auto f = factory("{}", [](const ShellOptions& o) { return std::make_unique<ScriptedShell>(o); });
  EXPECT_EXIT(run_and_exit(f, true), ::testing::ExitedWithCode(101), "cannot start logging");
}

TEST_F(RunFixture, TerminateIsLoggedAsAPanic) {
  auto die = [&] {
    logging::init(log_dir, nullptr);
    install_panic_hook();
    std::terminate();
  };
  EXPECT_DEATH(die(), "");
  const std::string log = log_text();
  EXPECT_NE(log.find("panic caught location=\"std::terminate\" payload_type=\"other\""),
            std::string::npos)
      << log;
}

// The command line is read before anything else: asking for help, or a word the
// program does not know, prints the usage and touches nothing of the home folder (a
// first launch here would wipe its logs and write the install marker).
TEST_F(RunFixture, HelpAndUnknownArgumentsPrintTheUsageAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, 0},       {{"-h"}, 0},   {{"--headless", "--help"}, 0},
      {{"--bogus"}, 2},      {{"help"}, 2}, {{"--headless", "--verbose"}, 2},
      {{"--headless=1"}, 2},
  };
  const fs::path old_log = log_dir / "quillmark.2020-01-01";
  test::write_file(old_log, "old\n");
  auto f = factory("{}", [](const ShellOptions&) -> std::unique_ptr<Shell> {
    std::fputs("the shell was built\n", stderr);
    std::abort();
  });
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto child = [&] {
      std::vector<std::string> words{"quillmark"};
      words.insert(words.end(), c.args.begin(), c.args.end());
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      // What the program prints on standard output goes where the test can read it.
      ::testing::internal::CaptureStdout();
      const int rc = run(static_cast<int>(words.size()), argv.data(), f);
      const std::string out = ::testing::internal::GetCapturedStdout();
      std::fputs(out.c_str(), stderr);
      std::exit(rc);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(c.status), "Usage: quillmark \\[--headless\\]");
    EXPECT_TRUE(fs::exists(old_log));
    EXPECT_FALSE(fs::exists(log_dir.parent_path() / ".install_marker"));
    EXPECT_EQ(std::distance(fs::directory_iterator(log_dir), fs::directory_iterator()), 1);
  }
}

}  // namespace
}  // namespace qm::app
