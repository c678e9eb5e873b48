#pragma once
// The real program driven as the page drives it: `quillmark --headless` on a test folder,
// with a private keyring, against the service stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/headless_program.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm::test {

class ProgramTest : public ServiceTest {
 protected:
  // The program's folders under `dir` and the keyring; without a private D-Bus session
  // the test is skipped.
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* d : {"home", "cfg", "tmp"}) std::filesystem::create_directories(dir / d);
    keyring = std::make_unique<PrivateKeyring>(dir / "keyring");
    if (keyring->bus_address().empty()) GTEST_SKIP() << "no private D-Bus session with a keyring";
  }

  // Starts the program; its standard error goes to `dir/stderr.txt`.
  void start_program() {
    program = std::make_unique<HeadlessProgram>(
        headless_env(keyring->env(), dir.path(), api_base()), dir / "stderr.txt");
    ASSERT_FALSE(program->url().empty()) << read_file(dir / "stderr.txt");
  }

  void login(const std::string& email, const std::string& password) {
    auto r = program->call("login", {{"email", email}, {"password", password}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }

  TempDir dir;
  std::unique_ptr<PrivateKeyring> keyring;
  std::unique_ptr<HeadlessProgram> program;
};

}  // namespace qm::test
