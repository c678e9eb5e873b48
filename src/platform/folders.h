#pragma once
// Where things live on this machine. Each folder follows the usual environment
// variables, so tests point the program at a private home.
#include <filesystem>
#include <optional>

namespace qm::platform {

// $HOME.
std::optional<std::filesystem::path> home_dir();
// The per-user configuration folder: $XDG_CONFIG_HOME, else ~/.config. It is also the
// "application-support folder" that holds the program's files.
std::optional<std::filesystem::path> config_dir();
// The per-user data folder: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// The program's resource folder (where "sidecars/..." lives): $QUILLMARK_RESOURCE_DIR,
// else "resources" beside the running executable.
std::filesystem::path resource_dir();
// The running executable.
std::optional<std::filesystem::path> current_exe();

// A folder only this user can enter (mode 0700) under the temporary folder, created on
// first use and checked to be ours: staging and temporary copies live there, never at
// fixed names in the shared temporary folder. Usually "quillmark-<uid>"; when another
// user holds that name, a folder of a fresh name beside it ("quillmark-<uid>.XXXXXX"),
// found again by later calls and later starts. None only when no folder can be made.
std::optional<std::filesystem::path> private_temp_dir();

}  // namespace qm::platform
