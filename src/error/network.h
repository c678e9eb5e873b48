#pragma once
// The one classification of HTTP and transport failures into codes and user texts.
#include <string>
#include <string_view>

#include "platform/http_failure.h"

namespace qm::error {

inline constexpr const char* kTimeoutText =
    "The connection timed out. Check your internet and try again.";
inline constexpr const char* kUnreachableText =
    "Couldn't reach the server. Check your internet connection.";
inline constexpr const char* kDroppedText =
    "The connection dropped. Check your internet connection.";

// The code of an HTTP error status.
const char* code_for_status(std::uint16_t status);
const char* http_code_for(const platform::HttpFailure& f);
// Follows the cause chain starting at `first` (may be null).
bool is_dropped_connection(const platform::FailureCause* first, const platform::FailureCause* end);
bool is_dropped_connection(const platform::HttpFailure& f);
// Logs the failure once (WARN, target "net") and returns the user text.
std::string friendly_network_error(std::string_view context, const platform::HttpFailure& f);

}  // namespace qm::error
