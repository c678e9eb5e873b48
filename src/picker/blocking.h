#pragma once
// The blocking work of a picker command: whatever escapes it is that work's panic,
// answered as an Internal error instead of ending the process.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// Gives the calling thread the scheduler's background priority (only ever lowered).
void lower_this_thread_priority();

// Like run_blocking, on a thread of its own at background priority: a long scan whose
// answer nobody is waiting on first (the counts) then leaves the cores to the listing
// the chooser shows, when there are fewer cores than scans.
template <class Fn>
Result<platform::Json> run_blocking_in_background(std::string_view command, Fn&& fn,
                                                  bool* panicked = nullptr) {
  std::optional<Result<platform::Json>> out;
  std::thread worker([&] {
    lower_this_thread_priority();
    out.emplace(run_blocking(command, fn, panicked));
  });
  worker.join();
  return std::move(*out);
}

}  // namespace qm::picker
