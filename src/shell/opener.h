#pragma once
// Starts helper programs (xdg-open) without a shell: each argument is its own entry of
// the argument vector. The child is not waited for, but a detached reaper collects it,
// so no zombie processes pile up.
#include <filesystem>
#include <string>
#include <vector>

#include "error/app_error.h"

namespace qm::shell {

// Starts argv[0] (looked up in PATH) with standard input and output on /dev/null and
// no inherited descriptors beyond standard error.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// True for the links the opener may hand on: http, https, mailto and tel.
bool opener_url_allowed(std::string_view url);

// xdg-open on the link.
Result<void> open_url_with_system(const std::string& url);
// Opens the folder that holds `p` (or `p` itself when it is a folder).
Result<void> reveal_with_system(const std::filesystem::path& p);

}  // namespace qm::shell
