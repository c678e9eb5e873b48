#pragma once
// Strict JSON reading and lossless-enough writing.
//
// Everything we read from outside (settings file, keychain item, sidecar answers,
// service answers) goes through parse_json_strict: a key given twice anywhere in the
// document, or anything but white space after the value, rejects the whole text.
// The field helpers then read one key of an object and name that key in every error,
// so a caller can wrap the message into its own error type unchanged.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/expected.h"

namespace qm::platform {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;
};

template <class T>
using JsonResult = Expected<T, JsonError>;

// Parses one JSON value. Rejects: syntax errors, invalid UTF-8 inside strings,
// a key that occurs twice in one object (at any depth; the message names the key
// and its line and column), non-white-space text after the value, and nesting
// deeper than kMaxJsonDepth (so writing the value back cannot exhaust the stack).
inline constexpr std::size_t kMaxJsonDepth = 512;
JsonResult<Json> parse_json_strict(std::string_view text);

// Writes a value; indent < 0 gives the compact form. Invalid UTF-8 in strings is
// replaced by U+FFFD instead of failing, so writing never fails.
std::string dump_json(const Json& value, int indent = -1);

// Appends `s` as a JSON string, exactly as dump_json writes it: text with nothing to
// escape goes in as it stands; anything else is written by dump_json itself.
void append_json_string(std::string& out, std::string_view s);
// The same for a text that may be absent ("null"), and for a whole number.
void append_json_string_or_null(std::string& out, const std::optional<std::string>& s);
void append_json_int(std::string& out, std::int64_t v);

// Short description of a value's JSON type for messages ("string", "null", ...).
std::string_view json_type_name(const Json& value);

// ---- Reading single values. `what` names the value in errors (usually the key).

JsonResult<std::string> json_as_string(const Json& value, std::string_view what);
JsonResult<bool> json_as_bool(const Json& value, std::string_view what);
// Any JSON number (integer or floating).
JsonResult<double> json_as_number(const Json& value, std::string_view what);

namespace json_detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else
    return "integer";
}
JsonError wrong_type(const Json& value, std::string_view what, std::string_view expected);
JsonError out_of_range(std::string_view what, std::string_view number_text, std::string_view type);
}  // namespace json_detail

// Only a JSON integer within T's range: a fraction, an exponent form (which the
// parser reads as floating), a string or an out-of-range value is an error.
template <std::integral T>
requires(!std::is_same_v<T, bool>) JsonResult<T> json_as_int(const Json& value,
                                                             std::string_view what) {
  constexpr auto name = json_detail::int_name<T>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return json_detail::out_of_range(what, std::to_string(v), name);
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return json_detail::out_of_range(what, std::to_string(v), name);
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return json_detail::out_of_range(what, std::to_string(v), name);
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return json_detail::out_of_range(what, std::to_string(v), name);
    }
    return static_cast<T>(v);
  }
  return json_detail::wrong_type(value, what, name);
}

// Index of the value in `allowed`, compared exactly (case-sensitive).
JsonResult<std::size_t> json_as_enum(const Json& value, std::string_view what,
                                     std::initializer_list<std::string_view> allowed);

// ---- Reading fields of an object. Required fields fail with "missing field `key`"
// when absent; a null is a wrong type for them. Optional fields give nullopt (or
// nullptr) when the key is absent or its value is null. All of them fail when
// `object` is not a JSON object.

JsonResult<void> expect_object(const Json& value, std::string_view what);
// The same in the words of a decoded record: "invalid type: string, expected struct X".
JsonResult<void> expect_record(const Json& value, std::string_view record);

// The value stored under key, or nullptr when absent (null values are returned).
const Json* json_find(const Json& object, std::string_view key);
// The members of `object` whose keys are not in `known`, in their order (kept so an
// answer's fields that the program does not read travel on unchanged).
Json json_unknown_keys(const Json& object, std::initializer_list<std::string_view> known);

JsonResult<std::string> require_string(const Json& object, std::string_view key);
JsonResult<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
JsonResult<bool> require_bool(const Json& object, std::string_view key);
JsonResult<std::optional<bool>> optional_bool(const Json& object, std::string_view key);
JsonResult<double> require_number(const Json& object, std::string_view key);
JsonResult<std::optional<double>> optional_number(const Json& object, std::string_view key);
JsonResult<std::size_t> require_enum(const Json& object, std::string_view key,
                                     std::initializer_list<std::string_view> allowed);
JsonResult<std::optional<std::size_t>> optional_enum(
    const Json& object, std::string_view key, std::initializer_list<std::string_view> allowed);
// Nested containers: a pointer into `object`, valid while it lives.
JsonResult<const Json*> require_object(const Json& object, std::string_view key);
JsonResult<const Json*> optional_object(const Json& object,
                                        std::string_view key);  // nullptr if absent/null
JsonResult<const Json*> require_array(const Json& object, std::string_view key);
JsonResult<const Json*> optional_array(const Json& object,
                                       std::string_view key);  // nullptr if absent/null

// The array under `key`, each element decoded by `decode` (Json -> JsonResult<T>); an
// absent key gives an empty list, null or another type an error naming the key.
template <class T, class F>
JsonResult<std::vector<T>> list_field(const Json& object, std::string_view key, F&& decode) {
  std::vector<T> out;
  const Json* v = json_find(object, key);
  if (v == nullptr) return out;
  if (!v->is_array())
    return JsonError{"invalid type: " + std::string(json_type_name(*v)) +
                     ", expected a sequence (" + std::string(key) + ")"};
  out.reserve(v->size());
  for (const auto& item : *v) out.push_back(QM_TRY(decode(item)));
  return out;
}

namespace json_detail {
JsonError missing_field(std::string_view key);
JsonResult<const Json*> field_for_read(const Json& object, std::string_view key, bool required);
}  // namespace json_detail

template <std::integral T>
requires(!std::is_same_v<T, bool>) JsonResult<T> require_int(const Json& object,
                                                             std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, true));
  return json_as_int<T>(*v, key);
}

template <std::integral T>
requires(!std::is_same_v<T, bool>) JsonResult<std::optional<T>> optional_int(const Json& object,
                                                                             std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, false));
  if (v == nullptr) return std::optional<T>{};
  T n = QM_TRY(json_as_int<T>(*v, key));
  return std::optional<T>{n};
}

}  // namespace qm::platform
