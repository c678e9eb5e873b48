#pragma once
// Modules the program carries inside its own file and loads only when first needed (the
// window, the image code): starting the program then maps none of the libraries they
// pull in, and the one file an update replaces always comes with the modules built for
// it.
#include <string_view>

#include "error/app_error.h"

namespace qm::app {

// Loads the module `what` (named in errors: "window module") from its image through an
// anonymous in-memory file and answers its function `entry`. The module stays loaded for
// the rest of the process. An error says what the loader said.
Result<void*> load_module_entry(std::string_view what, std::string_view image, const char* entry);

}  // namespace qm::app
