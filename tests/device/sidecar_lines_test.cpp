#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "device/sidecar.h"
#include "support/test_env.h"

namespace qm::device::sidecar {
namespace {

using platform::LineReader;
using platform::UniqueFd;

// A reader over a pipe fed with `bytes` by a writer thread that then closes it.
LineReader reader_over(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread([fd = fds[1], bytes] {
    EXPECT_FALSE(platform::write_all(fd, bytes));
    ::close(fd);
  }).detach();
  return LineReader(UniqueFd(fds[0]), 16);  // a small buffer so lines span reads
}

TEST(SidecarSanitize, RedactionTable) {
  test::ScopedEnv home("HOME", "/home/alice");
  test::ScopedEnv up("USERPROFILE", std::nullopt);
  const std::string udid40(40, 'A');
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"device " + udid40 + " attached", "device <UDID_REDACTED> attached"},
      {"lower " + std::string(40, 'f'), "lower <UDID_REDACTED>"},
      {std::string(41, '0'), "<UDID_REDACTED>0"},
      {std::string(39, '0'), std::string(39, '0')},
      {"SerialNumber: F2LXK0ABCD12 ok", "SerialNumber: <SERIAL_REDACTED> ok"},
      {"serialnumber=abcdef123456", "serialnumber=<SERIAL_REDACTED>"},
      {"Serial Number: F2LXK0ABCD12", "Serial Number: F2LXK0ABCD12"},
      {"serialno=ABC", "serialno=ABC"},
      {"serial: ABCDEFGHIJKLMNOP", "serial: <SERIAL_REDACTED>OP"},
      {"serial:ABCDEFGHI", "serial:ABCDEFGHI"},
      {"reading /home/alice/Quillmark/x", "reading ~/Quillmark/x"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_sidecar_line(c.in), c.want) << c.in;
}

TEST(SidecarSanitize, UserProfileAndRootHome) {
  test::ScopedEnv home("HOME", "/");
  test::ScopedEnv up("USERPROFILE", "C:\\Users\\bob");
  // A home of "/" must not turn every slash into "~".
  EXPECT_EQ(sanitize_sidecar_line("/var/C:\\Users\\bob\\x"), "/var/~\\x");
}

TEST(SidecarSanitize, LongLinesCutAtCharacterBoundary) {
  test::ScopedEnv home("HOME", "/home/alice");
  EXPECT_EQ(sanitize_sidecar_line(std::string(4096, 'x')), std::string(4096, 'x'));
  const std::string cut = sanitize_sidecar_line(std::string(10000, 'x'));
  EXPECT_EQ(cut, std::string(4096, 'x') + " <\u2026truncated>");
  EXPECT_EQ(cut.size(), 4111u);
  // 4095 ASCII bytes then a two-byte character straddling the limit: cut before it.
  const std::string straddle = std::string(4095, 'x') + "\u00e9" + std::string(10, 'y');
  EXPECT_EQ(sanitize_sidecar_line(straddle), std::string(4095, 'x') + " <\u2026truncated>");
}

TEST(SidecarLossyLine, LineEndsAndInvalidUtf8) {
  auto r = reader_over("abc\r\nbad\xff\xfe line\n\xc3\x28\nlast\r");
  EXPECT_EQ(next_lossy_line(r), "abc");
  EXPECT_EQ(next_lossy_line(r), "bad\uFFFD\uFFFD line");
  EXPECT_EQ(next_lossy_line(r), "\uFFFD(");
  EXPECT_EQ(next_lossy_line(r), "last\r");  // no line feed: the carriage return stays
  EXPECT_EQ(next_lossy_line(r), std::nullopt);
}

TEST(SidecarLossyLine, LongLineHasNoLimitAndEmptyLinesCount) {
  const std::string big(100000, 'z');
  auto r = reader_over(big + "\n\n");
  EXPECT_EQ(next_lossy_line(r), big);
  EXPECT_EQ(next_lossy_line(r), "");
  EXPECT_EQ(next_lossy_line(r), std::nullopt);
}

TEST(SidecarStderrTail, KeepsTheLastTwentyLines) {
  StderrTail tail;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "line " + std::to_string(i) + " serial: ABCDEFGHIJ\n";
  // The whole text fits the pipe: the drain then reads it to the end of the output.
  ASSERT_FALSE(platform::write_all(fds[1], text));
  ::close(fds[1]);
  drain_stderr(UniqueFd(fds[0]), tail);
  const auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6 serial: <SERIAL_REDACTED>");
  EXPECT_EQ(lines.back(), "line 25 serial: <SERIAL_REDACTED>");
  const std::string joined = tail.read();
  EXPECT_EQ(joined.rfind("line 6 ", 0), 0u);
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 19);
}

}  // namespace
}  // namespace qm::device::sidecar
