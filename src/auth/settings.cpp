#include "auth/settings.h"

#include <random>

#include "logging/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/uuid.h"

namespace qm::auth {
namespace fs = std::filesystem;
using platform::Json;

namespace {

constexpr const char* kSettingsTarget = "auth::settings";

platform::Expected<SettingsFile, std::string> fail(const platform::JsonError& e) {
  return platform::Unexpected{e.message};
}

platform::Expected<std::map<std::string, UserSpecificSettings>, std::string> read_per_user(
    const Json& v) {
  std::map<std::string, UserSpecificSettings> out;
  if (v.is_null()) return out;
  if (!v.is_object())
    return platform::Unexpected{"invalid type for `per_user`: expected an object"};
  for (const auto& [id, entry] : v.items()) {
    UserSpecificSettings u;
    if (entry.is_array()) {
      if (entry.size() > 1) return platform::Unexpected{"invalid length for `per_user." + id + "`"};
      if (!entry.empty()) {
        auto b = platform::json_as_bool(entry[0], "has_seen_welcome_guide");
        if (!b) return platform::Unexpected{b.error().message};
        u.has_seen_welcome_guide = *b;
      }
    } else {
      auto b = platform::optional_bool(entry, "has_seen_welcome_guide");
      if (!b) return platform::Unexpected{b.error().message};
      u.has_seen_welcome_guide = b->value_or(false);
    }
    out.emplace(id, u);
  }
  return out;
}

platform::Expected<std::optional<std::string>, std::string> opt_text(const Json* v,
                                                                     std::string_view key) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto s = platform::json_as_string(*v, key);
  if (!s) return platform::Unexpected{s.error().message};
  return std::optional<std::string>{std::move(*s)};
}

// Both forms end up here: the five values in file order, any of them missing.
platform::Expected<SettingsFile, std::string> from_values(const Json* version,
                                                          const Json* device_id,
                                                          const Json* backup_dir, const Json* image,
                                                          const Json* per_user) {
  SettingsFile s;
  if (version != nullptr) {
    auto v = platform::json_as_int<std::uint32_t>(*version, "version");
    if (!v) return fail(v.error());
    s.version = *v;
  }
  s.device_id = QM_TRY(opt_text(device_id, "device_id"));
  s.backup_dir = QM_TRY(opt_text(backup_dir, "backup_dir"));
  // A file written without the switch predates it and had processing on.
  s.image_processing_enabled = true;
  if (image != nullptr) {
    auto b = platform::json_as_bool(*image, "image_processing_enabled");
    if (!b) return fail(b.error());
    s.image_processing_enabled = *b;
  }
  if (per_user != nullptr) s.per_user = QM_TRY(read_per_user(*per_user));
  return s;
}

}  // namespace

platform::Expected<SettingsFile, std::string> parse_settings(std::string_view text) {
  auto parsed = platform::parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  if (j.is_object()) {
    return from_values(platform::json_find(j, "version"), platform::json_find(j, "device_id"),
                       platform::json_find(j, "backup_dir"),
                       platform::json_find(j, "image_processing_enabled"),
                       platform::json_find(j, "per_user"));
  }
  if (j.is_array()) {
    if (j.size() > 5)
      return platform::Unexpected{"invalid length " + std::to_string(j.size()) +
                                  ", expected 5 elements"};
    auto at = [&](size_t i) -> const Json* { return i < j.size() ? &j[i] : nullptr; };
    return from_values(at(0), at(1), at(2), at(3), at(4));
  }
  return platform::Unexpected{"invalid type: " + std::string(platform::json_type_name(j)) +
                              ", expected settings"};
}

std::string serialize_settings(const SettingsFile& s) {
  Json j;
  j["version"] = s.version;
  j["device_id"] = s.device_id ? Json(*s.device_id) : Json(nullptr);
  j["backup_dir"] = s.backup_dir ? Json(*s.backup_dir) : Json(nullptr);
  j["image_processing_enabled"] = s.image_processing_enabled;
  Json per_user = Json::object();
  for (const auto& [id, u] : s.per_user)
    per_user[id] = Json{{"has_seen_welcome_guide", u.has_seen_welcome_guide}};
  j["per_user"] = std::move(per_user);
  return platform::dump_json(j, 2);
}

namespace {
fs::path default_settings_path() {
  auto base = platform::config_dir();
  return (base ? *base : platform::temp_dir()) / "Quillmark" / "settings.json";
}
}  // namespace

SettingsService::SettingsService() : path_(default_settings_path()) {}
SettingsService::SettingsService(fs::path file) : path_(std::move(file)) {}

SettingsFile SettingsService::read() const {
  std::error_code ec;
  (void)fs::status(path_, ec);
  if (ec) return SettingsFile{};  // usually: no file yet
  auto text = platform::read_whole_file(path_);
  if (!text) {
    logging::warn(
        kSettingsTarget, "settings.json read failed; falling back to defaults",
        {{"error", logging::display(text.error().message())}, {"path", logging::display(path_)}});
    return SettingsFile{};
  }
  auto parsed = parse_settings(*text);
  if (!parsed) {
    logging::error(
        kSettingsTarget, "settings.json parse failed; preserving as .bak and returning defaults",
        {{"error", logging::display(parsed.error())}, {"path", logging::display(path_)}});
    fs::path bak = path_;
    bak.replace_filename("settings.json.bak");
    fs::rename(path_, bak, ec);
    return SettingsFile{};
  }
  return std::move(parsed).value();
}

AuthResult<void> SettingsService::write(SettingsFile s) const {
  s.version = 1;
  if (auto made = platform::create_private_dirs(path_.parent_path()); !made)
    return AuthError::io(made.error());
  fs::path tmp = path_;
  tmp.replace_filename("settings.json.tmp");
  auto w = platform::write_file_atomic(path_, tmp, serialize_settings(s));
  if (!w) return AuthError::io(w.error());
  return {};
}

AuthResult<std::optional<std::string>> SettingsService::get_device_id() const {
  return read().device_id;
}

AuthResult<void> SettingsService::set_device_id(std::string id) {
  std::lock_guard lock(lock_);
  SettingsFile s = read();
  s.device_id = std::move(id);
  return write(std::move(s));
}

AuthResult<std::string> SettingsService::get_or_create_device_id() {
  // Check and create under the lock, so two first calls agree on one id.
  std::lock_guard lock(lock_);
  SettingsFile s = read();
  if (s.device_id) return *s.device_id;
  std::string id = platform::new_uuid_v4();
  s.device_id = id;
  QM_TRY(write(std::move(s)));
  return id;
}

AuthResult<std::optional<std::string>> SettingsService::get_backup_dir() const {
  return read().backup_dir;
}

AuthResult<void> SettingsService::set_backup_dir(std::string dir) {
  std::lock_guard lock(lock_);
  SettingsFile s = read();
  s.backup_dir = std::move(dir);
  return write(std::move(s));
}

AuthResult<void> SettingsService::clear_backup_dir() {
  std::lock_guard lock(lock_);
  SettingsFile s = read();
  s.backup_dir.reset();
  return write(std::move(s));
}

AuthResult<std::string> SettingsService::get_or_default_backup_dir() const {
  if (auto stored = read().backup_dir) return *stored;
  auto home = platform::home_dir();
  if (!home) return AuthError::token_store("no home directory");
  fs::path dir = *home / "Quillmark";
  // Whole phone backups go there: only their owner may enter it.
  if (auto made = platform::create_private_dirs(dir); !made) return AuthError::io(made.error());
  return dir.string();
}

bool SettingsService::get_image_processing_enabled() const {
  return read().image_processing_enabled;
}

}  // namespace qm::auth
