#include "app/window_module.h"

#include "app/module_image.h"

namespace qm::app {

Result<std::unique_ptr<Shell>> load_window_shell(std::string_view image, int argc, char** argv) {
  void* entry = QM_TRY(load_module_entry("window module", image, kWindowModuleEntry));
  return std::unique_ptr<Shell>(reinterpret_cast<WindowShellEntry>(entry)(argc, argv));
}

}  // namespace qm::app
