#include "platform/json.h"

#include <charconv>
#include <cstddef>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/text.h"

namespace qm::platform {

namespace {

// Wraps the input so the parser's progress can be read while it calls back: when a
// key arrives, the byte count is just past the key's closing quote, which lets a
// duplicate-key message point at the offending key.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};

LineColumn line_column_at(std::string_view text, std::size_t offset) {
  LineColumn lc;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      lc.column = 0;
    } else {
      ++lc.column;
    }
  }
  return lc;
}

std::string strip_exception_prefix(std::string_view what) {
  // nlohmann messages start with "[json.exception.parse_error.101] "; the bracketed
  // id means nothing to a reader of our logs.
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Builds the document while checking each object's keys for repeats.
class StrictDomBuilder : public nlohmann::json_sax<Json> {
 public:
  StrictDomBuilder(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed) {}

  bool null() override { return add(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return add(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return add(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)) != nullptr; }
  bool string(string_t& v) override { return add(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return add(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    auto& seen = keys_.back();
    if (!seen.insert(k).second) {
      const auto lc = line_column_at(text_, *consumed_);
      error_ = "duplicate field `" + k + "` at line " + std::to_string(lc.line) + " column " +
               std::to_string(lc.column);
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = strip_exception_prefix(ex.what());
    return false;
  }

  Json take_result() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  Json* add(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  bool open(Json&& container) {
    if (stack_.size() >= kMaxJsonDepth) {
      const auto lc = line_column_at(text_, *consumed_);
      error_ = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at line " +
               std::to_string(lc.line) + " column " + std::to_string(lc.column);
      return false;
    }
    Json* slot = add(std::move(container));
    stack_.push_back(slot);
    keys_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  Json root_;
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

std::string number_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

JsonResult<Json> parse_json_strict(std::string_view text) {
  std::size_t consumed = 0;
  StrictDomBuilder builder(text, &consumed);
  bool ok = false;
  try {
    ok = Json::sax_parse(CountingIterator(text.data(), &consumed),
                         CountingIterator(text.data() + text.size(), nullptr), &builder,
                         nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    // The parser reports through parse_error; anything else (allocation) lands here.
    return JsonError{std::string("JSON read failed: ") + e.what()};
  }
  if (!ok) {
    std::string msg = builder.error();
    if (msg.empty()) msg = "JSON read failed";
    return JsonError{std::move(msg)};
  }
  return builder.take_result();
}

std::string dump_json(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // With replacement on, only allocation can fail here.
    return "null";
  }
}

void append_json_string(std::string& out, std::string_view s) {
  bool plain = true, ascii = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
    if (c >= 0x80) ascii = false;
  }
  if (plain && !ascii) plain = valid_utf8(s);
  if (!plain) {
    out += dump_json(Json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void append_json_string_or_null(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_string(out, *s);
  else
    out += "null";
}

void append_json_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
      return "integer";
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point number";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

namespace json_detail {

JsonError wrong_type(const Json& value, std::string_view what, std::string_view expected) {
  std::string found(json_type_name(value));
  if (value.is_number()) found += " `" + number_text(value) + "`";
  return JsonError{"invalid type for `" + std::string(what) + "`: " + found + ", expected " +
                   std::string(expected)};
}

JsonError out_of_range(std::string_view what, std::string_view number, std::string_view type) {
  return JsonError{"invalid value for `" + std::string(what) + "`: " + std::string(number) +
                   " is out of range for " + std::string(type)};
}

JsonError missing_field(std::string_view key) {
  return JsonError{"missing field `" + std::string(key) + "`"};
}

JsonResult<const Json*> field_for_read(const Json& object, std::string_view key, bool required) {
  QM_TRY(expect_object(object, "object"));
  const Json* v = json_find(object, key);
  if (v == nullptr) {
    if (required) return missing_field(key);
    return static_cast<const Json*>(nullptr);
  }
  if (!required && v->is_null()) return static_cast<const Json*>(nullptr);
  return v;
}

}  // namespace json_detail

JsonResult<std::string> json_as_string(const Json& value, std::string_view what) {
  if (!value.is_string()) return json_detail::wrong_type(value, what, "a string");
  return value.get<std::string>();
}

JsonResult<bool> json_as_bool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) return json_detail::wrong_type(value, what, "a boolean");
  return value.get<bool>();
}

JsonResult<double> json_as_number(const Json& value, std::string_view what) {
  if (!value.is_number()) return json_detail::wrong_type(value, what, "a number");
  return value.get<double>();
}

JsonResult<std::size_t> json_as_enum(const Json& value, std::string_view what,
                                     std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return json_detail::wrong_type(value, what, "a string");
  const auto& s = value.get_ref<const std::string&>();
  std::size_t i = 0;
  for (auto a : allowed) {
    if (s == a) return i;
    ++i;
  }
  std::string msg = "unknown variant `" + s + "` for `" + std::string(what) + "`, expected ";
  i = 0;
  for (auto a : allowed) {
    if (i++ > 0) msg += ", ";
    msg += "`" + std::string(a) + "`";
  }
  return JsonError{std::move(msg)};
}

JsonResult<void> expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) {
    return JsonError{"invalid type: " + std::string(json_type_name(value)) + ", expected " +
                     std::string(what) + " to be a JSON object"};
  }
  return {};
}

JsonResult<void> expect_record(const Json& value, std::string_view record) {
  if (value.is_object()) return {};
  return JsonError{"invalid type: " + std::string(json_type_name(value)) + ", expected " +
                   std::string(record)};
}

Json json_unknown_keys(const Json& object, std::initializer_list<std::string_view> known) {
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool is_known = false;
    for (auto k : known) is_known |= (it.key() == k);
    if (!is_known) out[it.key()] = it.value();
  }
  return out;
}

const Json* json_find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it == object.end()) return nullptr;
  return &*it;
}

JsonResult<std::string> require_string(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, true));
  return json_as_string(*v, key);
}

JsonResult<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, false));
  if (v == nullptr) return std::optional<std::string>{};
  std::string s = QM_TRY(json_as_string(*v, key));
  return std::optional<std::string>{std::move(s)};
}

JsonResult<bool> require_bool(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, true));
  return json_as_bool(*v, key);
}

JsonResult<std::optional<bool>> optional_bool(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, false));
  if (v == nullptr) return std::optional<bool>{};
  bool b = QM_TRY(json_as_bool(*v, key));
  return std::optional<bool>{b};
}

JsonResult<double> require_number(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, true));
  return json_as_number(*v, key);
}

JsonResult<std::optional<double>> optional_number(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, false));
  if (v == nullptr) return std::optional<double>{};
  double d = QM_TRY(json_as_number(*v, key));
  return std::optional<double>{d};
}

JsonResult<std::size_t> require_enum(const Json& object, std::string_view key,
                                     std::initializer_list<std::string_view> allowed) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, true));
  return json_as_enum(*v, key, allowed);
}

JsonResult<std::optional<std::size_t>> optional_enum(
    const Json& object, std::string_view key, std::initializer_list<std::string_view> allowed) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, false));
  if (v == nullptr) return std::optional<std::size_t>{};
  std::size_t i = QM_TRY(json_as_enum(*v, key, allowed));
  return std::optional<std::size_t>{i};
}

JsonResult<const Json*> require_object(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, true));
  if (!v->is_object()) return json_detail::wrong_type(*v, key, "an object");
  return v;
}

JsonResult<const Json*> optional_object(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, false));
  if (v != nullptr && !v->is_object()) return json_detail::wrong_type(*v, key, "an object");
  return v;
}

JsonResult<const Json*> require_array(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, true));
  if (!v->is_array()) return json_detail::wrong_type(*v, key, "an array");
  return v;
}

JsonResult<const Json*> optional_array(const Json& object, std::string_view key) {
  const Json* v = QM_TRY(json_detail::field_for_read(object, key, false));
  if (v != nullptr && !v->is_array()) return json_detail::wrong_type(*v, key, "an array");
  return v;
}

}  // namespace qm::platform
