#include "app/window_module.h"

#include <dlfcn.h>

#include "platform/folders.h"

namespace qm::app {

Result<std::unique_ptr<Shell>> load_window_shell(int argc, char** argv) {
  const auto exe = platform::current_exe();
  if (!exe) return AppError::other("cannot find the running program");
  const std::string file = (exe->parent_path() / kWindowModuleFile).string();
  // Never closed: the shell's code and its libraries are in use until the process ends.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    return AppError::other("cannot load the window module " + file + ": " +
                           (why != nullptr ? why : "unknown failure"));
  }
  auto entry = reinterpret_cast<WindowShellEntry>(::dlsym(module, kWindowModuleEntry));
  if (entry == nullptr)
    return AppError::other("the window module " + file + " has no " + kWindowModuleEntry);
  return std::unique_ptr<Shell>(entry(argc, argv));
}

}  // namespace qm::app
