#pragma once
// The blocking work of a picker command: whatever escapes it is that work's panic,
// answered as an Internal error instead of ending the process.
#include <exception>
#include <string>
#include <string_view>

#include "error/app_error.h"
#include "platform/json.h"

namespace qm::picker {

// Runs `fn`; an escaping exception gives "<command> panicked: <what>" and sets
// `*panicked` (when given).
template <class Fn>
Result<platform::Json> run_blocking(std::string_view command, Fn&& fn, bool* panicked = nullptr) {
  if (panicked != nullptr) *panicked = false;
  std::string what;
  try {
    return fn();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown panic";
  }
  if (panicked != nullptr) *panicked = true;
  return AppError::internal(std::string(command) + " panicked: " + what);
}

}  // namespace qm::picker
