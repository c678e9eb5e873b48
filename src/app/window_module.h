#pragma once
// The desktop window lives in a module of its own beside the program
// ("quillmark-window.so"), loaded only when a window is wanted: the headless program then
// never maps GTK, WebKitGTK and the libraries they pull in (tens of MiB resident, mostly
// touched by the loader's relocations alone).
#include <memory>
#include <string>

#include "app/startup.h"
#include "platform/expected.h"

namespace qm::app {

inline constexpr const char* kWindowModuleFile = "quillmark-window.so";
// The module's one exported function: a new window shell for the program's arguments,
// owned by the caller.
inline constexpr const char* kWindowModuleEntry = "quillmark_window_shell";
extern "C" {
using WindowShellEntry = Shell* (*)(int argc, char** argv);
}

// Loads the module beside the running program (once; it stays loaded) and builds its
// shell. An error names the file and what the loader said.
Result<std::unique_ptr<Shell>> load_window_shell(int argc, char** argv);

}  // namespace qm::app
