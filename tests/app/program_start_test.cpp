// The real program's address comes before its setup hook has finished: a command the
// page sends that early waits for the hook and is answered, never refused for want of the
// state the hook builds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/headless_program.h"
#include "support/raw_socket.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(ProgramStart, ACommandSentBeforeTheSetupHookEndsWaitsForIt) {
  test::TempDir dir;
  for (const char* d : {"home", "cfg", "tmp"}) fs::create_directories(dir / d);
  // A launch after the first: a first launch would wipe what is prepared here.
  const fs::path quillmark = dir / "cfg" / "Quillmark";
  test::write_file(quillmark / ".install_marker", std::string("v2\napp_version=") + QM_VERSION);
  // The hook reads the settings for its disk-space line. As a pipe, the file holds the
  // hook there until the test writes to it.
  const fs::path settings = quillmark / "settings.json";
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  test::HeadlessProgram program(
      test::headless_env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmark-test"}},
                         dir.path(), "http://127.0.0.1:9/"),
      dir / "stderr.txt");
  ASSERT_FALSE(program.url().empty()) << test::read_file(dir / "stderr.txt");

  // The call goes out while the hook is held.
  std::smatch m;
  const std::string url = program.url();
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=(\S+))")));
  const int fd = test::connect_loopback(std::stoi(m[1].str()));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::send_all(fd, "POST /ipc/take_update_outcome HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     m[1].str() + "\r\nX-Quillmark-Token: " + m[2].str() +
                                     "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                     "Connection: close\r\n\r\n{}"));

  // Then the hook goes on.
  int writer = -1;
  ASSERT_TRUE(test::eventually([&] {
    writer = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << "the hook never read the settings";
  const std::string text = R"({"image_processing_enabled": true})";
  EXPECT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);

  const std::string answer = test::read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "null") << answer;
}

}  // namespace
}  // namespace qm
