#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/test_env.h"

namespace qm::platform {
namespace {

std::unique_ptr<Child> start(const std::vector<std::string>& args, StdinMode in = StdinMode::Null) {
  auto c = Child::spawn("/bin/sh", args, in);
  EXPECT_TRUE(c.has_value());
  return c ? std::move(c).value() : nullptr;
}

std::string read_all(UniqueFd fd) {
  LineReader r(std::move(fd), 8);
  std::string all, line;
  while (r.next_line(line) == LineReader::Status::Line) all += line;
  return all;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(ProcessChild, ArgumentsAreNotInterpretedByAShell) {
  // "$1" stays one argument, with its spaces and metacharacters untouched.
  auto c = start({"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(echo x); rm -rf /", "*"});
  ASSERT_TRUE(c);
  const std::string out = read_all(c->take_stdout());
  EXPECT_EQ(out, "a b|$(echo x); rm -rf /|*|");
  auto w = c->wait(test::kHangLimit);
  EXPECT_EQ(w.outcome, WaitOutcome::Exited);
  EXPECT_EQ(w.status.code, 0);
}

TEST(ProcessChild, StdinIsWrittenThenClosed) {
  auto c = start({"-c", "cat; echo done"}, StdinMode::Pipe);
  ASSERT_TRUE(c);
  {
    UniqueFd in = c->take_stdin();
    ASSERT_FALSE(write_all(in.get(), "secret\n"));
  }  // closing gives cat its end of input
  EXPECT_EQ(read_all(c->take_stdout()), "secret\ndone\n");
  EXPECT_EQ(c->wait(test::kHangLimit).status.code, 0);
}

TEST(ProcessChild, NullStdinReadsNothing) {
  auto c = start({"-c", "wc -c"});
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(c->take_stdout()), "0\n");
}

TEST(ProcessChild, ExitStatusAndSignal) {
  auto c = start({"-c", "echo err >&2; exit 3"});
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(c->take_stderr()), "err\n");
  auto w = c->wait(test::kHangLimit);
  ASSERT_EQ(w.outcome, WaitOutcome::Exited);
  EXPECT_EQ(w.status.code_or_minus_one(), 3);

  auto k = start({"-c", "kill -9 $$"});
  ASSERT_TRUE(k);
  auto wk = k->wait(test::kHangLimit);
  ASSERT_EQ(wk.outcome, WaitOutcome::Exited);
  EXPECT_FALSE(wk.status.code.has_value());
  EXPECT_EQ(wk.status.signal, 9);
  EXPECT_EQ(wk.status.code_or_minus_one(), -1);
}

TEST(ProcessChild, TimeoutThenKillAndReap) {
  auto c = start({"-c", "exec sleep 30"});
  ASSERT_TRUE(c);
  const pid_t pid = c->pid();
  auto w = c->wait(std::chrono::milliseconds(100));
  EXPECT_EQ(w.outcome, WaitOutcome::TimedOut);
  EXPECT_FALSE(c->kill_and_reap());
  EXPECT_TRUE(c->reaped());
  EXPECT_TRUE(gone(pid));
  // A reaped child is never signalled again (its pid may be someone else's now).
  EXPECT_TRUE(c->kill() == std::errc::no_such_process);
}

TEST(ProcessChild, CancellationEndsTheWait) {
  auto c = start({"-c", "exec sleep 30"});
  ASSERT_TRUE(c);
  CancellationToken cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto w = c->wait(std::nullopt, &cancel);
  t.join();
  EXPECT_EQ(w.outcome, WaitOutcome::Cancelled);
}

TEST(ProcessChild, DroppedChildIsKilledAndReapedInTheBackground) {
  pid_t pid;
  {
    auto c = start({"-c", "exec sleep 30"});
    ASSERT_TRUE(c);
    pid = c->pid();
    EXPECT_FALSE(c->kill());  // kill without waiting
  }
  EXPECT_TRUE(test::eventually([&] { return gone(pid); }));  // neither running nor a zombie
}

TEST(ProcessChild, WritingToAClosedPipeFailsWithoutKillingUs) {
  platform_init();
  auto c = start({"-c", "exit 0"}, StdinMode::Pipe);
  ASSERT_TRUE(c);
  UniqueFd in = c->take_stdin();
  c->wait(test::kHangLimit);
  std::error_code ec;
  for (int i = 0; i < 100 && !ec; ++i) ec = write_all(in.get(), std::string(65536, 'x'));
  EXPECT_TRUE(ec == std::errc::broken_pipe) << ec.message();
}

TEST(ProcessChild, MissingExecutableFailsToStart) {
  auto c = Child::spawn("/nonexistent/quillmark-sidecar", {}, StdinMode::Null);
  EXPECT_FALSE(c.has_value());
}

TEST(ProcessLineReader, TimeoutKeepsThePartialLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd w(fds[1]);
  LineReader r(UniqueFd(fds[0]), 4);
  ASSERT_FALSE(write_all(w.get(), "hel"));
  std::string line;
  EXPECT_EQ(
      r.next_line(line, nullptr, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
      LineReader::Status::Timeout);
  ASSERT_FALSE(write_all(w.get(), "lo world\nnext"));
  w.reset();
  EXPECT_EQ(r.next_line(line), LineReader::Status::Line);
  EXPECT_EQ(line, "hello world\n");
  EXPECT_EQ(r.next_line(line), LineReader::Status::Line);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(r.next_line(line), LineReader::Status::Eof);
}

}  // namespace
}  // namespace qm::platform
