#include "platform/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

std::optional<fs::path> private_temp_dir() {
  fs::path dir = temp_dir() / ("quillmark-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat: a link planted by someone else must not redirect our files.
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

}  // namespace qm::platform
