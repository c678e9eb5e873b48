#include "logging/panic.h"

#include "logging/log.h"

namespace qm::logging {

std::string panic_payload_type(std::exception_ptr e) {
  if (!e) return "other";
  try {
    std::rethrow_exception(e);
  } catch (const char*) {
    return "&str";
  } catch (const std::string&) {
    return "String";
  } catch (const std::exception&) {
    return "String";
  } catch (...) {
    return "other";
  }
}

std::string panic_location(const std::source_location& where) {
  std::string_view file = where.file_name();
  for (std::string_view root : {"/src/", "/tests/", "/bench/"}) {
    const auto pos = file.rfind(root);
    if (pos != std::string_view::npos) {
      file.remove_prefix(pos + 1);
      break;
    }
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

void log_panic(std::string_view location, std::string_view payload_type) {
  error("panic", "panic caught",
        {{"location", std::string(location)}, {"payload_type", std::string(payload_type)}});
}

bool run_catching_panic(const std::function<void()>& fn, std::source_location where) {
  try {
    fn();
    return true;
  } catch (...) {
    log_panic(panic_location(where), panic_payload_type(std::current_exception()));
    return false;
  }
}

}  // namespace qm::logging
