#include "app/panic.h"

#include <cstdlib>
#include <string>

#include "logging/log.h"

namespace qm::app {

platform::PanicHandler task_panic_handler() {
  // The spawner has already turned the payload into text: a std::exception's message,
  // or a fixed text for anything else.
  return [](const std::string& task, const std::string& what) {
    log_panic("task " + task, what == "unknown exception" ? "other" : "String");
  };
}

namespace {

[[noreturn]] void on_terminate() {
  log_panic("std::terminate", panic_payload_type(std::current_exception()));
  logging::flush();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::set_terminate(on_terminate);
}

}  // namespace qm::app
