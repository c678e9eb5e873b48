#pragma once
// The desktop window lives in a module of its own, loaded only when a window is wanted:
// the headless program then never maps GTK, WebKitGTK and the libraries they pull in
// (tens of MiB resident, mostly touched by the loader's relocations alone). The program
// carries the module's image inside its own file, so the one file an update replaces
// always comes with the window built for it.
#include <memory>
#include <string_view>

#include "app/startup.h"
#include "platform/expected.h"

namespace qm::app {

// The module's one exported function: a new window shell for the program's arguments,
// owned by the caller.
inline constexpr const char* kWindowModuleEntry = "quillmark_window_shell";
extern "C" {
using WindowShellEntry = Shell* (*)(int argc, char** argv);
}

// Loads the module from its image (through an anonymous in-memory file; it stays loaded)
// and builds its shell. An error says what the loader said.
Result<std::unique_ptr<Shell>> load_window_shell(std::string_view image, int argc, char** argv);

}  // namespace qm::app
