#pragma once
// The panic hook: std::terminate reports whatever escapes a task or thread boundary,
// and tasks report through the same line (logging/panic.h).
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/panic.h"
#include "platform/tasks.h"

namespace qm::app {

// The panic line and the catching run live with the logger; app code names them here.
using logging::log_panic;
using logging::panic_location;
using logging::panic_payload_type;
using logging::run_catching_panic;

// A handler for platform::TaskSpawner: logs a panic located at the task's name.
platform::PanicHandler task_panic_handler();

// Installs the process-wide std::terminate handler: logs the panic line, flushes the
// log and aborts. Idempotent.
void install_panic_hook();

}  // namespace qm::app
