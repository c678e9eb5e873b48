// The headless shell as `quillmark --headless` uses it, and the opener's rules.
#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/app_config.h"
#include "shell/headless_app.h"
#include "shell/opener.h"

namespace qm::shell {
namespace {

TEST(ShellHeadless, PrintsExactlyTheUrlLineAndReturnsTheExitCode) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.start([](Invocation) { return false; }));
  const std::string url = shell.bridge().url();
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(url.find("/#token="), std::string::npos);

  shell.app().exit(7);  // asked before run(): run prints the line and returns at once
  testing::internal::CaptureStdout();
  const int code = shell.run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(out, url + "\n");
  EXPECT_FALSE(shell.relaunch_requested());
}

TEST(ShellHeadless, RelaunchEndsTheRunAndIsReported) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.start([](Invocation) { return false; }));
  shell.app().relaunch();
  testing::internal::CaptureStdout();
  EXPECT_EQ(shell.run(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(shell.relaunch_requested());
}

TEST(ShellHeadless, PlaceholderKeyLeavesTheUpdaterUnregistered) {
  if (updater_enabled()) GTEST_SKIP() << "this build carries a real update key";
  EXPECT_NE(embedded_config_text().find(kUpdaterPlaceholderKey), std::string_view::npos);
  EXPECT_EQ(make_build_updater([](std::string_view, const nlohmann::ordered_json&) {}), nullptr);
  HeadlessShell shell;
  ASSERT_TRUE(shell.start([](Invocation) { return false; }));
  httplib::Client c("127.0.0.1", shell.bridge().port());
  for (const char* op : {"/shell/updater/check", "/shell/updater/download_and_install"}) {
    auto r = c.Post(op, {{"X-Quillmark-Token", shell.bridge().token()}}, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << op;
    EXPECT_EQ(nlohmann::json::parse(r->body)["code"], "shell.unknown_operation");
  }
}

TEST(ShellHeadless, EachLaunchHasItsOwnToken) {
  HeadlessShell a, b;
  ASSERT_TRUE(a.start([](Invocation) { return false; }));
  ASSERT_TRUE(b.start([](Invocation) { return false; }));
  EXPECT_NE(a.bridge().token(), b.bridge().token());
  EXPECT_NE(a.bridge().port(), b.bridge().port());
}

TEST(ShellOpener, OnlyWebMailAndTelephoneLinks) {
  struct Case {
    const char* url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://harborvale.com/help", true},
      {"HTTP://example.org", true},
      {"mailto:help@example.org", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"-oProxyCommand=x", false},
      {"https:", false},
      {"http:/x", false},
      {"", false},
      {"mailto:", false},
      {"smb://host/share", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(opener_url_allowed(tc.url), tc.ok) << tc.url;
}

TEST(ShellOpener, FailuresAreErrorsNotCrashes) {
  auto missing = spawn_detached({"/nonexistent/quillmark-opener"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("could not start"), std::string::npos);
  EXPECT_FALSE(spawn_detached({}));
  EXPECT_FALSE(open_url_with_system("file:///etc/passwd"));
  EXPECT_FALSE(reveal_with_system("/nonexistent/folder/file.zip"));
}

}  // namespace
}  // namespace qm::shell
