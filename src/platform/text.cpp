#include "platform/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qm::platform {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed; then
// `*bad` is the length of its maximal subpart (what one U+FFFD replaces).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto c = static_cast<unsigned char>(s[i]);
  *bad = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

// Index of the first byte at or after `i` that is not ASCII (eight bytes at a time).
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = skip_ascii(s, 0), bad = 0;
  while (i < s.size()) {
    const std::size_t n = sequence_length(s, i, &bad);
    if (n == 0) return i;
    i = skip_ascii(s, i + n);
  }
  return s.size();
}

bool valid_utf8(std::string_view s) {
  return valid_utf8_prefix(s) == s.size();
}

std::string utf8_lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    const std::size_t n = sequence_length(s, i, &bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

char32_t next_code_point_slow(std::string_view s, std::size_t& i) {
  std::size_t bad = 1;
  const std::size_t n = sequence_length(s, i, &bad);
  if (n == 0) {
    i += bad;
    return 0xFFFD;
  }
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  char32_t c;
  if (n == 1) {
    c = b(0);
  } else if (n == 2) {
    c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  } else if (n == 3) {
    c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  } else {
    c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return c;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// ASCII answers without the property tables: the hot paths see mostly ASCII text.
bool is_white_space_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}
bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!is_white_space(next_code_point(s, j))) break;
    begin = j;
  }
  // A last byte below 0x80 is a code point of its own; when it is no white space the
  // text ends there, without reading the rest.
  if (begin < s.size() && static_cast<unsigned char>(s.back()) < 0x80 &&
      !is_white_space(static_cast<unsigned char>(s.back())))
    return s.substr(begin);
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    const char32_t c = next_code_point(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view s) {
  if (skip_ascii(s, 0) == s.size()) return to_lower_ascii(s);
  if (!valid_utf8(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(n16) + 1);
  u_strFromUTF8(src.data(), n16 + 1, &n16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  std::vector<UChar> dst(static_cast<std::size_t>(n16) * 3 + 4);
  err = U_ZERO_ERROR;
  const std::int32_t nl =
      u_strToLower(dst.data(), static_cast<std::int32_t>(dst.size()), src.data(), n16, "", &err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out;
  std::int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, dst.data(), nl, &err);
  out.resize(static_cast<std::size_t>(n8));
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, &n8, dst.data(), nl, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(s);
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    if (i + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string remove_object_replacement(std::string_view s) {
  static constexpr std::string_view kObj = "\xEF\xBF\xBC";
  std::size_t hit = s.find(kObj);
  if (hit == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  while (hit != std::string_view::npos) {
    out.append(s.substr(from, hit - from));
    from = hit + kObj.size();
    hit = s.find(kObj, from);
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace qm::platform
