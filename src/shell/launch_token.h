#pragma once
// The launch token: 256 random bits per start, written as 64 lower-case hex digits.
// It is never logged; comparisons take the same time whatever the input.
#include <string>
#include <string_view>

namespace qm::shell {

std::string new_launch_token();
// Constant-time for equal lengths (the length of the token is not a secret).
bool token_equals(std::string_view expected, std::string_view presented);

}  // namespace qm::shell
