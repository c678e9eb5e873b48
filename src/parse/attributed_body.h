#pragma once
// Text of a message kept only in its attributedBody: a typedstream archive of an
// attributed string. A strict reader takes the archived string where the format puts
// it; a fallback scores length-prefixed strings anywhere in the blob and keeps the
// best. Pure functions of the bytes: no input or output, no logging.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::parse {

// The message text, or none when no text can be found (never an error).
std::optional<std::string> decode(std::span<const std::uint8_t> blob);

// The strict path alone; none sends the caller to the fallback.
std::optional<std::string> decode_typedstream(std::span<const std::uint8_t> blob);

// The fallback alone.
std::optional<std::string> decode_fallback(std::span<const std::uint8_t> blob);

// Score of one fallback candidate; 0 or less drops it.
std::int32_t score_candidate(std::string_view candidate);

}  // namespace qm::parse
