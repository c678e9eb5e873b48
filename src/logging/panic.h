#pragma once
// Panic reports: every task and thread boundary catches what its body throws and reports
// it here. One ERROR line, target "panic", "panic caught", with where it was caught and
// what kind of payload it carried; the payload's text is never logged (it may hold user
// data).
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace qm::logging {

// "&str" for a thrown C string, "String" for a thrown std::string or an exception that
// carries a message (std::exception), "other" for anything else.
std::string panic_payload_type(std::exception_ptr e);

// "src/<folder>/<file>:<line>" (or "tests/..."): the path from the project's own folder
// down, so lines do not carry the build machine's folders.
std::string panic_location(const std::source_location& where);

void log_panic(std::string_view location, std::string_view payload_type);

// Runs `fn`; anything it throws is logged as a panic at the caller's location. True when
// `fn` returned normally.
bool run_catching_panic(const std::function<void()>& fn,
                        std::source_location where = std::source_location::current());

}  // namespace qm::logging
