#pragma once
#include <string_view>

namespace qm::platform {

// True when `s` is well-formed UTF-8 (structure only: lead bytes and continuations).
bool valid_utf8(std::string_view s);

// `s` without leading and trailing ASCII white space (blank, \t, \r, \n, \f, \v).
std::string_view trim_ascii(std::string_view s);

}  // namespace qm::platform
