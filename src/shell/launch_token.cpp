#include "shell/launch_token.h"

#include <sodium.h>

#include <cstdlib>

namespace qm::shell {

std::string new_launch_token() {
  if (sodium_init() < 0) std::abort();  // no randomness source: nothing may start
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

bool token_equals(std::string_view expected, std::string_view presented) {
  if (expected.empty() || expected.size() != presented.size()) return false;
  return sodium_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

}  // namespace qm::shell
