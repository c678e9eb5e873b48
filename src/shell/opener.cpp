#include "shell/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "platform/text.h"

extern char** environ;

namespace qm::shell {

namespace fs = std::filesystem;

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return AppError::internal("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output stays ours: `quillmark --headless` prints exactly one line there.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return AppError::io(error::code::kIoUnspecified,
                        "could not start " + argv[0] + ": " + std::string(std::strerror(rc)));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool opener_url_allowed(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = platform::to_lower_ascii(url.substr(0, colon));
  if (scheme == "http" || scheme == "https")
    return url.substr(colon + 1).rfind("//", 0) == 0 && url.size() > colon + 3;
  return (scheme == "mailto" || scheme == "tel") && url.size() > colon + 1;
}

Result<void> open_url_with_system(const std::string& url) {
  if (!opener_url_allowed(url)) return AppError::other("links of this kind are not opened");
  return spawn_detached({"xdg-open", url});
}

Result<void> reveal_with_system(const fs::path& p) {
  std::error_code ec;
  const fs::path abs = fs::absolute(p, ec);
  if (ec || !fs::exists(abs, ec))
    return AppError::io(error::code::kIoUnspecified, "No such file or directory");
  const fs::path target = fs::is_directory(abs, ec) ? abs : abs.parent_path();
  // An absolute path starts with "/", so xdg-open cannot read it as an option.
  return spawn_detached({"xdg-open", target.string()});
}

}  // namespace qm::shell
