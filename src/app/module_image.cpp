#include "app/module_image.h"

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

Result<void*> load_module_entry(std::string_view what, std::string_view image, const char* entry) {
  const std::string name(what);
  if (image.empty()) return AppError::other("this program carries no " + name);
  const int fd = ::memfd_create(("quillmark-" + name).c_str(), MFD_CLOEXEC);
  if (fd < 0) return AppError::other("cannot hold the " + name + ": " + std::strerror(errno));
  if (!write_all(fd, image)) {
    const int err = errno;
    ::close(fd);
    return AppError::other("cannot hold the " + name + ": " + std::strerror(err));
  }
  // Never closed: the module's code and its libraries are in use until the process ends.
  // The mapping outlives the descriptor.
  void* module = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* why = module == nullptr ? ::dlerror() : nullptr;
  ::close(fd);
  if (module == nullptr)
    return AppError::other("cannot load the " + name + ": " +
                           (why != nullptr ? why : "unknown failure"));
  void* function = ::dlsym(module, entry);
  if (function == nullptr) return AppError::other("the " + name + " has no " + entry);
  return function;
}

}  // namespace qm::app
