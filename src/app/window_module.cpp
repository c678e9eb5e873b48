#include "app/window_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm::app {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<Shell>> load_window_shell(std::string_view image, int argc, char** argv) {
  if (image.empty()) return AppError::other("this program carries no window module");
  const int fd = ::memfd_create("quillmark-window", MFD_CLOEXEC);
  if (fd < 0)
    return AppError::other(std::string("cannot hold the window module: ") + std::strerror(errno));
  if (!write_all(fd, image)) {
    const int err = errno;
    ::close(fd);
    return AppError::other(std::string("cannot hold the window module: ") + std::strerror(err));
  }
  // Never closed: the shell's code and its libraries are in use until the process ends.
  // The mapping outlives the descriptor.
  void* module = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* why = module == nullptr ? ::dlerror() : nullptr;
  ::close(fd);
  if (module == nullptr)
    return AppError::other(std::string("cannot load the window module: ") +
                           (why != nullptr ? why : "unknown failure"));
  auto entry = reinterpret_cast<WindowShellEntry>(::dlsym(module, kWindowModuleEntry));
  if (entry == nullptr)
    return AppError::other(std::string("the window module has no ") + kWindowModuleEntry);
  return std::unique_ptr<Shell>(entry(argc, argv));
}

}  // namespace qm::app
