#include "parse/models.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "platform/text.h"

namespace qm::parse {

const char* schema_name(SchemaType s) {
  return s == SchemaType::Modern ? "Modern" : "Legacy";
}
const char* schema_lower_name(SchemaType s) {
  return s == SchemaType::Modern ? "modern" : "legacy";
}

std::int64_t convert_window_time(platform::LocalTime t, SchemaType schema) {
  // The naive time is read as UTC: its calendar value is the UTC instant.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::int64_t apple = secs - platform::kAppleEpochUnixSeconds;
  if (schema == SchemaType::Legacy) return apple;
  return platform::apple_seconds_to_nanos_saturating(apple);
}

std::int64_t convert_window_end(platform::LocalTime t, SchemaType schema) {
  // The last whole second before `t`: ceil(t) - 1.
  const auto ceil = std::chrono::ceil<std::chrono::seconds>(t.time_since_epoch()).count();
  const std::int64_t apple = ceil - 1 - platform::kAppleEpochUnixSeconds;
  if (schema == SchemaType::Legacy) return apple;
  const std::int64_t nanos = platform::apple_seconds_to_nanos_saturating(apple);
  std::int64_t last = 0;
  if (__builtin_add_overflow(nanos, 999'999'999, &last)) return nanos;
  return last;
}

std::int64_t bound_window_start(const ParseOptions& o, SchemaType schema) {
  return o.window_start ? convert_window_time(*o.window_start, schema) : 0;
}

std::int64_t bound_upper_date(const ParseOptions& o, SchemaType schema) {
  if (o.until_date != 0) return o.until_date;
  return o.window_end ? convert_window_end(*o.window_end, schema) : 0;
}

BoundValues bound_values(const ParseOptions& o, SchemaType schema) {
  BoundValues b;
  b.after_rowid = o.after_rowid;
  b.window_start = bound_window_start(o, schema);
  b.before_rowid = o.before_rowid.value_or(0);
  b.after_date = o.after_date;
  b.upper_date = bound_upper_date(o, schema);
  return b;
}

std::vector<std::int64_t> parse_id_list(const std::optional<std::string>& joined) {
  if (!joined) return {};
  return parse_id_list(std::optional<std::string_view>(*joined));
}

std::vector<std::int64_t> parse_id_list(std::optional<std::string_view> joined) {
  std::vector<std::int64_t> out;
  if (!joined) return out;
  std::string_view rest = *joined;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    piece = platform::trim_white_space(piece);
    if (!piece.empty()) {
      std::string_view digits = piece;
      bool negative = false;
      if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      bool ok = !digits.empty();
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      if (ok) {
        // Parse with the sign attached so the smallest 64-bit value is accepted.
        std::string s = (negative ? "-" : "") + std::string(digits);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) out.push_back(v);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {
// Per byte: a hex digit's value, with kUpper or kLower set for a letter; kBad otherwise.
constexpr std::uint8_t kUpper = 0x10, kLower = 0x20, kBad = 0x40;
constexpr std::array<std::uint8_t, 256> kHexDigit = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['A' + c] = static_cast<std::uint8_t>((10 + c) | kUpper);
    t['a' + c] = static_cast<std::uint8_t>((10 + c) | kLower);
  }
  return t;
}();
// Where each byte's two hex digits start in "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
constexpr std::array<std::uint8_t, 16> kUuidPairs = {0,  2,  4,  6,  9,  11, 14, 16,
                                                     19, 21, 24, 26, 28, 30, 32, 34};
}  // namespace

MessageGuid::MessageGuid(std::string_view text) {
  assign(text);
}

MessageGuid::MessageGuid(const MessageGuid& other) {
  if (other.form_ == Form::Text) {
    assign(other.text_view());
  } else {
    std::memcpy(data_, other.data_, sizeof data_);
    form_ = other.form_;
  }
}

MessageGuid::MessageGuid(MessageGuid&& other) noexcept : form_(other.form_) {
  std::memcpy(data_, other.data_, sizeof data_);
  // The moved-from GUID is left as the empty text, owning nothing.
  std::memset(other.data_, 0, sizeof other.data_);
  other.form_ = Form::Text;
}

MessageGuid& MessageGuid::operator=(const MessageGuid& other) {
  if (this != &other) {
    MessageGuid copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MessageGuid& MessageGuid::operator=(MessageGuid&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(data_, other.data_, sizeof data_);
    form_ = other.form_;
    std::memset(other.data_, 0, sizeof other.data_);
    other.form_ = Form::Text;
  }
  return *this;
}

MessageGuid& MessageGuid::operator=(std::string_view text) {
  MessageGuid fresh(text);
  return *this = std::move(fresh);
}

MessageGuid::~MessageGuid() {
  release();
}

void MessageGuid::assign(std::string_view text) {
  if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
      text[23] == '-') {
    std::uint8_t seen = 0;
    for (std::size_t b = 0; b < 16; ++b) {
      const std::uint8_t hi = kHexDigit[static_cast<unsigned char>(text[kUuidPairs[b]])];
      const std::uint8_t lo = kHexDigit[static_cast<unsigned char>(text[kUuidPairs[b] + 1])];
      seen |= hi | lo;
      data_[b] = static_cast<unsigned char>(((hi & 0xF) << 4) | (lo & 0xF));
    }
    // Letters of one case only, so the text can be written back as it came.
    if ((seen & kBad) == 0 && (seen & (kUpper | kLower)) != (kUpper | kLower)) {
      form_ = (seen & kLower) != 0 ? Form::LowerUuid : Form::UpperUuid;
      return;
    }
  }
  char* p = nullptr;
  if (!text.empty()) {
    p = new char[text.size()];
    std::memcpy(p, text.data(), text.size());
  }
  const std::uint64_t n = text.size();
  std::memcpy(data_, &p, sizeof p);
  std::memcpy(data_ + 8, &n, sizeof n);
  form_ = Form::Text;
}

void MessageGuid::release() noexcept {
  if (form_ != Form::Text) return;
  char* p = nullptr;
  std::memcpy(&p, data_, sizeof p);
  delete[] p;
  std::memset(data_, 0, sizeof data_);
}

std::string_view MessageGuid::text_view() const {
  const char* p = nullptr;
  std::uint64_t n = 0;
  std::memcpy(&p, data_, sizeof p);
  std::memcpy(&n, data_ + 8, sizeof n);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(n));
}

void MessageGuid::write_uuid(char* out) const {
  const char* digits = form_ == Form::LowerUuid ? "0123456789abcdef" : "0123456789ABCDEF";
  out[8] = out[13] = out[18] = out[23] = '-';
  for (std::size_t b = 0; b < 16; ++b) {
    out[kUuidPairs[b]] = digits[data_[b] >> 4];
    out[kUuidPairs[b] + 1] = digits[data_[b] & 0xF];
  }
}

std::string MessageGuid::str() const {
  if (form_ == Form::Text) return std::string(text_view());
  std::string out(36, '-');
  write_uuid(out.data());
  return out;
}

bool operator==(const MessageGuid& a, const MessageGuid& b) {
  if (a.form_ != b.form_) return false;
  if (a.form_ == MessageGuid::Form::Text) return a.text_view() == b.text_view();
  return std::memcmp(a.data_, b.data_, sizeof a.data_) == 0;
}

bool operator==(const MessageGuid& a, std::string_view b) {
  if (a.form_ == MessageGuid::Form::Text) return a.text_view() == b;
  if (b.size() != 36) return false;
  char text[36];
  a.write_uuid(text);
  return std::string_view(text, sizeof text) == b;
}

std::ostream& operator<<(std::ostream& os, const MessageGuid& g) {
  return os << g.str();
}

const char* chat_type_debug(ChatType t) {
  return t == ChatType::Group ? "Group" : "Individual";
}
const char* chat_type_wire(ChatType t) {
  return t == ChatType::Group ? "group" : "individual";
}

namespace {
platform::Json opt_text(const std::optional<std::string>& v) {
  return v ? platform::Json(*v) : platform::Json(nullptr);
}
platform::Json opt_float(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
}  // namespace

platform::Json to_json(const MessageAttachmentUpload& a) {
  platform::Json j = platform::Json::object();
  j["attachment_id"] = a.attachment_id;
  j["media_type"] = opt_text(a.media_type);
  j["latitude"] = opt_float(a.latitude);
  j["longitude"] = opt_float(a.longitude);
  return j;
}

platform::Json to_json(const MessageUpload& m) {
  return to_json(m, platform::process_time_zone());
}

platform::Json to_json(const MessageUpload& m, platform::TimeZone zone) {
  platform::Json j = platform::Json::object();
  j["message_id"] = m.message_id;
  j["sender"] = m.sender;
  j["timestamp"] = ser_local_wall_clock(m.timestamp, zone);
  j["content"] = opt_text(m.content);
  j["is_from_me"] = m.is_from_me;
  platform::Json atts = platform::Json::array();
  for (const auto& a : m.attachments) atts.push_back(to_json(a));
  j["attachments"] = std::move(atts);
  return j;
}

platform::Json to_json(const ConversationUpload& c) {
  platform::Json j = platform::Json::object();
  j["chat_id"] = c.chat_id;
  j["name"] = c.name;
  j["chat_type"] = chat_type_wire(c.chat_type);
  // The zone is looked up once: finding it reads the system's setting from disk.
  const platform::TimeZone zone = platform::process_time_zone();
  platform::Json msgs = platform::Json::array();
  for (const auto& m : c.messages) msgs.push_back(to_json(m, zone));
  j["messages"] = std::move(msgs);
  return j;
}

namespace {
void append_opt_float(std::string& out, const std::optional<double>& v) {
  out += platform::dump_json(opt_float(v));
}
}  // namespace

std::string to_json_text(const ConversationUpload& c) {
  const platform::TimeZone zone = platform::process_time_zone();
  std::string out;
  out.reserve(96 + c.messages.size() * 160);
  out += "{\"chat_id\":";
  platform::append_json_string(out, c.chat_id);
  out += ",\"name\":";
  platform::append_json_string(out, c.name);
  out += ",\"chat_type\":\"";
  out += chat_type_wire(c.chat_type);
  out += "\",\"messages\":[";
  for (std::size_t i = 0; i < c.messages.size(); ++i) {
    const MessageUpload& m = c.messages[i];
    if (i > 0) out += ',';
    out += "{\"message_id\":";
    platform::append_json_int(out, m.message_id);
    out += ",\"sender\":";
    platform::append_json_string(out, m.sender);
    out += ",\"timestamp\":";
    platform::append_json_string(out, ser_local_wall_clock(m.timestamp, zone));
    out += ",\"content\":";
    platform::append_json_string_or_null(out, m.content);
    out += m.is_from_me ? ",\"is_from_me\":true" : ",\"is_from_me\":false";
    out += ",\"attachments\":[";
    for (std::size_t k = 0; k < m.attachments.size(); ++k) {
      const MessageAttachmentUpload& a = m.attachments[k];
      if (k > 0) out += ',';
      out += "{\"attachment_id\":";
      platform::append_json_int(out, a.attachment_id);
      out += ",\"media_type\":";
      platform::append_json_string_or_null(out, a.media_type);
      out += ",\"latitude\":";
      append_opt_float(out, a.latitude);
      out += ",\"longitude\":";
      append_opt_float(out, a.longitude);
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

platform::Json to_json(const ChatMember& m) {
  platform::Json j = platform::Json::object();
  j["name"] = opt_text(m.name);
  j["identifier"] = m.identifier;
  return j;
}

std::string ser_local_wall_clock(std::string_view stored) {
  return ser_local_wall_clock(stored, platform::process_time_zone());
}

std::string ser_local_wall_clock(std::string_view stored, platform::TimeZone zone) {
  auto parsed = platform::parse_rfc3339(stored);
  if (!parsed) return std::string(stored);
  return platform::format_rfc3339_local(*parsed, zone, platform::FractionDigits::Auto);
}

}  // namespace qm::parse
