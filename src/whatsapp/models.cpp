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
  platform::Json j = platform::Json::object();
  j["message_id"] = m.message_id;
  j["sender"] = or_null(m.sender);
  j["timestamp"] = parse::ser_local_wall_clock(m.timestamp);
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
  platform::Json msgs = platform::Json::array();
  for (const auto& m : c.messages) msgs.push_back(to_json(m));
  j["messages"] = std::move(msgs);
  return j;
}

WaConversationJson::WaConversationJson(const WaConversationUpload& head) {
  // The head's own text with an empty list, opened again at its end: written by
  // to_json, so the keys and their order cannot drift from the whole-conversation form.
  std::string text = platform::dump_json(
      to_json(WaConversationUpload{head.chat_id, head.name, head.chat_type, {}}));
  text.resize(text.size() - 2);  // "]}"
  text_.append(text);
}

void WaConversationJson::add(const WaMessageUpload& m) {
  const std::string record = platform::dump_json(to_json(m));
  if (!empty_) text_.append(",");
  empty_ = false;
  text_.append(record);
}

PieceText WaConversationJson::take() && {
  text_.append("]}");
  text_.trim();
  return std::move(text_);
}

}  // namespace qm::whatsapp
