#include "parse/attributed_body.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.h"

namespace qm::parse {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The first occurrence of `needle`; find() looks for its first byte with memchr.
std::size_t find_bytes(std::span<const std::uint8_t> hay, std::string_view needle) {
  return as_text(hay).find(needle);
}

// The length of the leading part of `s` free of control characters other than tab,
// line feed and carriage return.
std::size_t text_before_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
  }
  return s.size();
}

bool has_disallowed_control(std::string_view s) {
  return text_before_control(s) != s.size();
}

}  // namespace

std::optional<std::string> decode_typedstream(std::span<const std::uint8_t> blob) {
  if (blob.size() < 11 || find_bytes(blob, "streamtyped") == std::string_view::npos)
    return std::nullopt;
  std::size_t mutable_pos = find_bytes(blob, "NSMutableString");
  std::size_t plain_pos = find_bytes(blob, "NSString");
  std::size_t start;
  if (mutable_pos != std::string_view::npos && plain_pos != std::string_view::npos) {
    start = std::min(mutable_pos + 15, plain_pos + 8);
  } else if (mutable_pos != std::string_view::npos) {
    start = mutable_pos + 15;
  } else if (plain_pos != std::string_view::npos) {
    start = plain_pos + 8;
  } else {
    return std::nullopt;
  }
  std::size_t window_end = std::min(blob.size(), start + 32);
  std::size_t plus = std::string_view::npos;
  for (std::size_t i = start; i < window_end; ++i) {
    if (blob[i] == 0x2B) {
      plus = i;
      break;
    }
  }
  if (plus == std::string_view::npos) return std::nullopt;
  std::size_t p = plus + 1;
  if (p >= blob.size()) return std::nullopt;
  std::uint8_t tag = blob[p];
  std::uint64_t length = 0;
  std::size_t text_start = 0;
  if (tag < 0x80) {
    length = tag;
    text_start = p + 1;
  } else if (tag == 0x81) {
    if (blob.size() - p < 3) return std::nullopt;
    length =
        static_cast<std::uint64_t>(blob[p + 1]) | (static_cast<std::uint64_t>(blob[p + 2]) << 8);
    text_start = p + 3;
  } else if (tag == 0x82) {
    if (blob.size() - p < 5) return std::nullopt;
    length = static_cast<std::uint64_t>(blob[p + 1]) |
             (static_cast<std::uint64_t>(blob[p + 2]) << 8) |
             (static_cast<std::uint64_t>(blob[p + 3]) << 16) |
             (static_cast<std::uint64_t>(blob[p + 4]) << 24);
    text_start = p + 5;
  } else {
    return std::nullopt;
  }
  if (text_start > blob.size()) return std::nullopt;
  std::string_view text;
  if (length <= blob.size() - text_start) {
    text = as_text(blob.subspan(text_start, static_cast<std::size_t>(length)));
    if (!platform::valid_utf8(text)) return std::nullopt;
  } else {
    // Real phones write archives whose declared length runs past their end. The text
    // that is there is the message: it runs until the archive's own bytes begin (0x86
    // closes the string object and never starts a UTF-8 character).
    text = as_text(blob.subspan(text_start));
    text = text.substr(0, platform::valid_utf8_prefix(text));
    text = text.substr(0, text_before_control(text));
  }
  std::string cleaned = platform::remove_object_replacement(text);
  std::string_view trimmed = platform::trim_white_space(cleaned);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::int32_t score_candidate(std::string_view c) {
  static constexpr std::array<std::string_view, 21> kMarkers = {"NSDictionary",
                                                                "NSString",
                                                                "NSMutableString",
                                                                "NSAttributedString",
                                                                "NSMutableAttributedString",
                                                                "NSObject",
                                                                "NSArray",
                                                                "NSMutableArray",
                                                                "__kIM",
                                                                "FileTransferGUID",
                                                                "bplist",
                                                                "archiver",
                                                                "objects",
                                                                "root",
                                                                "$class",
                                                                "$classes",
                                                                "$classname",
                                                                "NS.keys",
                                                                "NS.objects",
                                                                "NS.string",
                                                                "NS.data"};
  for (auto m : kMarkers) {
    if (c.find(m) != std::string_view::npos) return -1;
  }
  std::int32_t score = static_cast<std::int32_t>(std::min<std::size_t>(c.size(), 50));
  std::int32_t spaces = static_cast<std::int32_t>(std::count(c.begin(), c.end(), ' '));
  score += 5 * spaces;
  if (c.find_first_of("!,.?") != std::string_view::npos) score += 10;
  bool lower = false;
  for (std::size_t i = 0; i < c.size() && !lower;)
    lower = platform::is_lowercase(platform::next_code_point(c, i));
  if (lower) score += 15;
  if (!c.empty() && std::string_view("@#$_[{").find(c.front()) != std::string_view::npos)
    score -= 10;
  if (spaces == 0) score -= 20;
  return score;
}

std::optional<std::string> decode_fallback(std::span<const std::uint8_t> blob) {
  if (blob.size() < 3) return std::nullopt;
  std::string_view best;
  std::int32_t best_score = 0;
  bool found = false;
  for (std::size_t i = 0; i + 3 <= blob.size(); ++i) {
    std::size_t len = blob[i];
    if (len < 3 || len > 250) continue;
    if (len > blob.size() - i - 1) continue;
    std::string_view cand = as_text(blob.subspan(i + 1, len));
    if (has_disallowed_control(cand) || !platform::valid_utf8(cand)) continue;
    std::int32_t s = score_candidate(cand);
    if (s <= 0) continue;
    // Ties go to the later candidate.
    if (!found || s >= best_score) {
      best = cand;
      best_score = s;
      found = true;
    }
  }
  if (!found) return std::nullopt;

  std::string without = platform::remove_object_replacement(best);
  std::string cleaned;
  {
    std::string_view v = without;
    std::size_t i = 0;
    std::size_t piece_start = 0;
    bool in_piece = false;
    while (i < v.size()) {
      std::size_t at = i;
      char32_t cp = platform::next_code_point(v, i);
      bool ws = platform::is_white_space(cp);
      if (!ws && !in_piece) {
        piece_start = at;
        in_piece = true;
      } else if (ws && in_piece) {
        if (!cleaned.empty()) cleaned.push_back(' ');
        cleaned.append(v.substr(piece_start, at - piece_start));
        in_piece = false;
      }
    }
    if (in_piece) {
      if (!cleaned.empty()) cleaned.push_back(' ');
      cleaned.append(v.substr(piece_start));
    }
  }
  if (cleaned.empty()) return std::nullopt;
  std::size_t chars = 0;
  std::size_t alnum = 0;
  for (std::size_t i = 0; i < cleaned.size();) {
    char32_t cp = platform::next_code_point(cleaned, i);
    if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) return std::nullopt;
    ++chars;
    if (platform::is_alphabetic(cp) || platform::is_numeric(cp)) ++alnum;
  }
  if (static_cast<double>(alnum) / static_cast<double>(chars) < 0.3) return std::nullopt;
  if (cleaned.find(' ') == std::string::npos) return std::nullopt;
  std::string lower = platform::to_lower_full(cleaned);
  for (std::string_view bad : {"filetransfer", "attributename", "imtranscodedimage"}) {
    if (lower.find(bad) != std::string::npos) return std::nullopt;
  }
  return cleaned;
}

std::optional<std::string> decode(std::span<const std::uint8_t> blob) {
  if (auto strict = decode_typedstream(blob)) return strict;
  return decode_fallback(blob);
}

}  // namespace qm::parse
