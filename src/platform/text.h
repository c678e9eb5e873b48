#pragma once
// The one text module: UTF-8 checks and lossy conversion, ASCII case and trimming, and
// the few Unicode facts the readers need (White_Space, Alphabetic, Lowercase, numeric
// characters, full lower-casing; ICU underneath).
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform {

// True when `s` is well-formed UTF-8: no stray continuation bytes, no overlong forms,
// no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s);
// The length in bytes of the longest well-formed prefix of `s`.
std::size_t valid_utf8_prefix(std::string_view s);
// `s` with each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Decodes the code point at `i` and moves `i` past it; an ill-formed sequence gives U+FFFD.
char32_t next_code_point_slow(std::string_view s, std::size_t& i);
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point_slow(s, i);
}

// Only ASCII letters change case.
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// `s` without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);

// The White_Space property.
bool is_white_space_slow(char32_t c);
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return is_white_space_slow(c);
}
bool is_alphabetic(char32_t c);
bool is_lowercase(char32_t c);
// A character of a numeric general category (Nd, Nl, No).
bool is_numeric(char32_t c);
// Removes White_Space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view s);
// Full lower-casing of valid UTF-8 ("İ" becomes two code points); invalid input is
// returned unchanged.
std::string to_lower_full(std::string_view s);

// The first `n` Unicode scalar values of UTF-8 text (invalid bytes count as one each).
std::string first_chars(std::string_view text, std::size_t n);

// Removes every U+FFFC (object replacement character).
std::string remove_object_replacement(std::string_view s);

}  // namespace qm::platform
