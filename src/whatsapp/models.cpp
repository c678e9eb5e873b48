#include "whatsapp/models.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "parse/models.h"
#include "platform/json.h"

namespace qm::whatsapp {

std::optional<std::string_view> final_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return name;
}

namespace models {
namespace {

// "LOWER(mi.ZMEDIALOCALPATH) LIKE '%.a' OR LOWER(mi.ZMEDIALOCALPATH) LIKE '%.b' ..."
std::string extension_tests(std::initializer_list<std::string_view> exts) {
  std::string out;
  for (auto e : exts) {
    if (!out.empty()) out += " OR ";
    out += "LOWER(mi.ZMEDIALOCALPATH) LIKE '%.";
    out += e;
    out += "'";
  }
  return out;
}

}  // namespace

std::string audio_rescue_predicate() {
  return "(m.ZMESSAGETYPE = 3 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" +
         extension_tests({"opus", "m4a", "aac", "mp3", "ogg", "oga", "wav"}) + "))";
}

std::string image_rescue_predicate() {
  return "(m.ZMESSAGETYPE = 8 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" +
         extension_tests({"jpg", "jpeg", "png", "gif", "webp", "heic", "heif"}) + "))";
}

std::string video_exclude_predicate() {
  return "(mi.ZMEDIALOCALPATH IS NULL OR NOT (" +
         extension_tests({"mp4", "m4v", "mov", "avi", "mkv", "webm", "3gp", "3gpp"}) + "))";
}

}  // namespace models

const char* wire_name(WaChatType t) {
  return t == WaChatType::Group ? "group" : "individual";
}

const char* wire_name(WaMessageType t) {
  switch (t) {
    case WaMessageType::Image:
      return "image";
    case WaMessageType::Audio:
      return "audio";
    case WaMessageType::Text:
      break;
  }
  return "text";
}

const char* wire_name(WaMediaType t) {
  return t == WaMediaType::Audio ? "audio" : "image";
}

namespace {
template <class T>
platform::Json or_null(const std::optional<T>& v) {
  return v ? platform::Json(*v) : platform::Json(nullptr);
}
}  // namespace

platform::Json to_json(const WaMessageMeta& m) {
  platform::Json j = platform::Json::object();
  j["sender_name"] = m.sender_name;
  j["group_member_jid"] = or_null(m.group_member_jid);
  j["original_message_type"] = m.original_message_type;
  return j;
}

platform::Json to_json(const WaMessageUpload& m) {
  return to_json(m, platform::process_time_zone());
}

platform::Json to_json(const WaMessageUpload& m, platform::TimeZone zone) {
  platform::Json j = platform::Json::object();
  j["message_id"] = m.message_id;
  j["sender"] = or_null(m.sender);
  j["timestamp"] = parse::ser_local_wall_clock(m.timestamp, zone);
  j["content"] = or_null(m.content);
  j["is_from_me"] = m.is_from_me;
  j["message_type"] = wire_name(m.message_type);
  j["media_type"] =
      m.media_type ? platform::Json(wire_name(*m.media_type)) : platform::Json(nullptr);
  j["filename"] = or_null(m.filename);
  j["file_length"] = or_null(m.file_length);
  j["meta"] = m.meta ? to_json(*m.meta) : platform::Json(nullptr);
  j["z_pk"] = m.z_pk;
  return j;
}

platform::Json to_json(const WaConversationUpload& c) {
  platform::Json j = platform::Json::object();
  j["chat_id"] = c.chat_id;
  j["name"] = c.name;
  j["chat_type"] = wire_name(c.chat_type);
  // The zone is looked up once: finding it reads the system's setting from disk.
  const platform::TimeZone zone = platform::process_time_zone();
  platform::Json msgs = platform::Json::array();
  for (const auto& m : c.messages) msgs.push_back(to_json(m, zone));
  j["messages"] = std::move(msgs);
  return j;
}

WaConversationJson::WaConversationJson(const WaConversationUpload& head)
    : zone_(platform::process_time_zone()) {
  // The head's own text with an empty list, opened again at its end: written by
  // to_json, so the keys and their order cannot drift from the whole-conversation form.
  std::string text = platform::dump_json(
      to_json(WaConversationUpload{head.chat_id, head.name, head.chat_type, {}}));
  text.resize(text.size() - 2);  // "]}"
  text_.append(text);
  bounds_.push_back(text_.size());
}

void WaConversationJson::add(const WaMessageUpload& m) {
  // Written directly, in to_json's keys and order: a forward run writes every message
  // of the backup here, and building a tree for each first costs several times more.
  std::string& out = record_;
  out.clear();
  out += empty_ ? "{\"message_id\":" : ",{\"message_id\":";
  empty_ = false;
  platform::append_json_string(out, m.message_id);
  out += ",\"sender\":";
  platform::append_json_string_or_null(out, m.sender);
  out += ",\"timestamp\":";
  platform::append_json_string(out, parse::ser_local_wall_clock(m.timestamp, zone_));
  out += ",\"content\":";
  platform::append_json_string_or_null(out, m.content);
  out += m.is_from_me ? ",\"is_from_me\":true" : ",\"is_from_me\":false";
  out += ",\"message_type\":\"";
  out += wire_name(m.message_type);
  out += "\",\"media_type\":";
  if (m.media_type) {
    out += '"';
    out += wire_name(*m.media_type);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"filename\":";
  platform::append_json_string_or_null(out, m.filename);
  out += ",\"file_length\":";
  if (m.file_length)
    platform::append_json_int(out, *m.file_length);
  else
    out += "null";
  out += ",\"meta\":";
  if (m.meta) {
    out += "{\"sender_name\":";
    platform::append_json_string(out, m.meta->sender_name);
    out += ",\"group_member_jid\":";
    platform::append_json_string_or_null(out, m.meta->group_member_jid);
    out += ",\"original_message_type\":";
    platform::append_json_int(out, m.meta->original_message_type);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"z_pk\":";
  platform::append_json_int(out, m.z_pk);
  out += '}';
  text_.append(out);
  bounds_.push_back(text_.size());
}

PieceText WaConversationJson::take(std::vector<std::size_t>* bounds) && {
  text_.append("]}");
  text_.trim();
  if (bounds) *bounds = std::move(bounds_);
  return std::move(text_);
}

}  // namespace qm::whatsapp
