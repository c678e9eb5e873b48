#pragma once
// The page's native helpers: its diagnostic lines go into our log under the front-end
// targets, and links leave the program only through an allowlist of schemes.
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "logging/log.h"
#include "platform/json.h"
#include "shell/app_handle.h"

namespace qm::app {

// Compact JSON of the fields longer than this is dropped whole (never cut).
inline constexpr std::size_t kFrontendFieldsLimit = 2048;

// The log event a front-end line becomes.
struct FrontendLine {
  logging::Level level;
  std::string target;
  std::string message;
  std::string fields;  // compact JSON, or empty
  bool fields_truncated = false;
};

// "error"/"warn"/"debug" map to their levels, anything else to info; only the three
// known targets keep theirs, anything else (or none) becomes "frontend".
logging::Level frontend_level(std::string_view level);
std::string_view frontend_target(const std::optional<std::string>& target);
FrontendLine frontend_line(std::string_view level, const std::optional<std::string>& target,
                           std::string_view message, const platform::Json* fields);

// Command "log_from_frontend": never fails.
void log_from_frontend(std::string_view level, const std::optional<std::string>& target,
                       std::string_view message, const platform::Json* fields);

// True when the URL starts with one of the allowed prefixes (exact, case-sensitive).
bool external_url_allowed(std::string_view url);

// Command "open_external_url": checks the scheme, then hands the URL to the shell's
// opener (xdg-open on Linux, started directly, never through a shell, not waited for).
Result<void> open_external_url(shell::AppHandle& app, const std::string& url);

}  // namespace qm::app
