#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace qm::platform {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}
}  // namespace

std::optional<fs::path> home_dir() {
  return env_path("HOME");
}

std::optional<fs::path> config_dir() {
  if (auto p = env_path("XDG_CONFIG_HOME")) return p;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> data_dir() {
  if (auto p = env_path("XDG_DATA_HOME")) return p;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

fs::path temp_dir() {
  return env_path("TMPDIR").value_or("/tmp");
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

fs::path resource_dir() {
  if (auto p = env_path("QUILLMARK_RESOURCE_DIR")) return *p;
  if (auto exe = current_exe()) return exe->parent_path() / "resources";
  return fs::current_path() / "resources";
}

namespace {

// True when `dir` is a folder of this user's, not a link; it is made 0700 if it was not.
bool ours(const fs::path& dir) {
  struct stat st {};
  // lstat: a link planted by someone else must not redirect our files.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  return (st.st_mode & 0077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

std::mutex& chosen_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<fs::path> private_temp_dir() {
  const fs::path base = temp_dir();
  const std::string name = "quillmark-" + std::to_string(::getuid());
  const fs::path usual = base / name;
  std::lock_guard lock(chosen_mutex());
  // The folder chosen last time, while it is still ours (a temporary-file cleaner may
  // have removed it, or TMPDIR changed).
  static std::optional<fs::path> chosen;
  if (chosen && chosen->parent_path() == base && ours(*chosen)) return chosen;
  chosen.reset();
  if (::mkdir(usual.c_str(), 0700) == 0 || ours(usual)) return chosen = usual;
  // Anyone may make that name first in a shared temporary folder (a folder of their
  // own, a link, a file), and its owner cannot be made to remove it there. Then ours
  // is a folder of a fresh name beside it, which only we can have made; a later start
  // finds it again by its prefix, so what an earlier run left there is swept and what
  // a retry still needs stays found.
  const std::string prefix = name + ".";
  std::vector<fs::path> earlier;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) earlier.push_back(it->path());
  }
  std::sort(earlier.begin(), earlier.end());
  for (const auto& p : earlier) {
    if (ours(p)) return chosen = p;
  }
  std::string templ = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
  return chosen = fs::path(templ);
}

}  // namespace qm::platform
