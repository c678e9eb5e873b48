#include "app/frontend.h"

#include <array>

namespace qm::app {

namespace {
constexpr std::array<std::string_view, 5> kAllowedPrefixes = {
    "https://", "http://", "mailto:", "x-apple.systempreferences:", "ms-windows-store://"};
}  // namespace

logging::Level frontend_level(std::string_view level) {
  if (level == "error") return logging::Level::Error;
  if (level == "warn") return logging::Level::Warn;
  if (level == "debug") return logging::Level::Debug;
  return logging::Level::Info;
}

std::string_view frontend_target(const std::optional<std::string>& target) {
  if (target) {
    if (*target == "frontend::auth") return "frontend::auth";
    if (*target == "frontend::sync") return "frontend::sync";
    if (*target == "frontend::ui") return "frontend::ui";
  }
  return "frontend";
}

FrontendLine frontend_line(std::string_view level, const std::optional<std::string>& target,
                           std::string_view message, const platform::Json* fields) {
  FrontendLine line{frontend_level(level), std::string(frontend_target(target)), {}, {}, false};
  line.message.reserve(message.size());
  for (char c : message) {
    if (c != '\n' && c != '\r') line.message.push_back(c);
  }
  if (fields != nullptr && !fields->is_null()) {
    std::string text = platform::dump_json(*fields);
    if (text.size() > kFrontendFieldsLimit) {
      line.fields_truncated = true;
    } else {
      line.fields = std::move(text);
    }
  }
  return line;
}

void log_from_frontend(std::string_view level, const std::optional<std::string>& target,
                       std::string_view message, const platform::Json* fields) {
  FrontendLine line = frontend_line(level, target, message, fields);
  if (!logging::enabled(line.level, line.target)) return;
  logging::log(line.level, line.target, line.message,
               {{"fields", std::move(line.fields)}, {"fields_truncated", line.fields_truncated}});
}

bool external_url_allowed(std::string_view url) {
  for (std::string_view p : kAllowedPrefixes) {
    if (url.starts_with(p)) return true;
  }
  return false;
}

Result<void> open_external_url(shell::AppHandle& app, const std::string& url) {
  if (!external_url_allowed(url)) {
    logging::warn("external_url", "open_external_url: rejected non-allowlisted scheme",
                  {{"url", url}});
    return AppError::other("URL scheme not allowed for open_external_url: " + url);
  }
  Result<void> opened = app.open_url(url);
  if (!opened) {
    return AppError::io(error::code::kIoUnspecified,
                        "open_external_url spawn xdg-open: " + opened.error().message());
  }
  logging::info("external_url", "open_external_url: spawned xdg-open(1) on Linux", {{"url", url}});
  return {};
}

}  // namespace qm::app
