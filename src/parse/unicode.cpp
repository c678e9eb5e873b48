#include "parse/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace qm::parse::unicode {

bool is_valid_utf8(std::string_view s) {
  std::size_t k = 0;
  while (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80) ++k;
  if (k == s.size()) return true;
  s.remove_prefix(k);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t n = static_cast<std::int32_t>(s.size());
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

char32_t next_code_point_slow(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t j = static_cast<std::int64_t>(i);
  UChar32 c;
  U8_NEXT(p, j, n, c);
  i = static_cast<std::size_t>(j);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

// ASCII answers without the property tables: the hot paths see mostly ASCII text.
bool is_white_space_slow(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string to_lower_full(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return to_lower_ascii(s);
  if (!is_valid_utf8(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(n16) + 1);
  u_strFromUTF8(src.data(), n16 + 1, &n16, s.data(), static_cast<std::int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  std::vector<UChar> dst(static_cast<std::size_t>(n16) * 3 + 4);
  err = U_ZERO_ERROR;
  std::int32_t nl = u_strToLower(dst.data(), static_cast<std::int32_t>(dst.size()), src.data(), n16, "", &err);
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

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!is_white_space(next_code_point(s, j))) break;
    begin = j;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    char32_t c = next_code_point(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string remove_object_replacement(std::string_view s) {
  static constexpr std::string_view kObj = "\xEF\xBF\xBC";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, kObj.size(), kObj) == 0) {
      i += kObj.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int64_t n = static_cast<std::int64_t>(s.size());
  std::int64_t i = 0;
  std::string out;
  while (i < n) {
    std::int64_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace qm::parse::unicode
