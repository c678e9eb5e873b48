#pragma once
#include <string_view>

namespace qm::platform {

// True when `s` is well-formed UTF-8 (structure only: lead bytes and continuations).
bool valid_utf8(std::string_view s);

}  // namespace qm::platform
