#pragma once
// The few Unicode facts the message reader needs, over UTF-8 text: validity, the
// White_Space, Alphabetic and Lowercase properties, numeric characters and full
// lower-casing (ICU underneath).
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::parse::unicode {

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// Decodes the code point at `i` of valid UTF-8 and moves `i` past it.
char32_t next_code_point_slow(std::string_view s, std::size_t& i);
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return next_code_point_slow(s, i);
}

bool is_white_space_slow(char32_t c);
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return is_white_space_slow(c);
}
bool is_alphabetic(char32_t c);
bool is_lowercase(char32_t c);
// A character of a numeric general category (Nd, Nl, No).
bool is_numeric(char32_t c);

// Full lower-casing of valid UTF-8 ("İ" becomes two code points); invalid input is
// returned unchanged.
std::string to_lower_full(std::string_view s);
// Lower-cases only ASCII letters.
std::string to_lower_ascii(std::string_view s);

// Removes White_Space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// Removes every U+FFFC (object replacement character).
std::string remove_object_replacement(std::string_view s);

// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace qm::parse::unicode
