#include "support/small_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/test_env.h"

extern char** environ;

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmallFsEnv = "QM_TEST_SMALL_FS";
// The child's exit status when it cannot make its namespaces or mount its tmpfs.
constexpr int kNoSmallFs = 77;

// Writes `text` to a file of /proc in the child, between fork and exec, where only calls
// that take no lock may be made.
bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::optional<fs::path> small_fs(const std::string& options) {
  if (const char* dir = std::getenv(kSmallFsEnv)) return fs::path(dir);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "small_fs is for the body of a test";
    return std::nullopt;
  }
  TempDir holder;
  const fs::path mount_point = holder / "fs";
  fs::create_directories(mount_point);
  // Everything the child uses is made before the fork: a child of a process with
  // threads may only make calls that take no lock until it runs the program again.
  const std::string uid_map =
      std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map =
      std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  const std::string target = mount_point.string();
  const std::string deny = "deny";
  std::vector<std::string> args{"/proc/self/exe", std::string("--gtest_filter=") +
                                                      info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(std::string(kSmallFsEnv) + "=")) env.emplace_back(*e);
  env.push_back(std::string(kSmallFsEnv) + "=" + target);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoSmallFs);
    write_proc("/proc/self/setgroups", deny);  // absent on old kernels, which need none
    if (!write_proc("/proc/self/uid_map", uid_map) || !write_proc("/proc/self/gid_map", gid_map))
      ::_exit(kNoSmallFs);
    // The tmpfs stays the child's own, seen by no other process.
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      ::_exit(kNoSmallFs);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return std::nullopt;
  }
  // Waits for the child's end; the limit only bounds a hang.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count()));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the test did not end in its small file system";
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSmallFs) {
    [] { GTEST_SKIP() << "no user and mount namespace with a tmpfs for this test here"; }();
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the test failed in its small file system (" << describe(status)
                  << "; its output is above)";
  }
  return std::nullopt;
}

}  // namespace qm::test
