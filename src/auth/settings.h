#pragma once
// The settings file "settings.json": backup folder, image switch, device id and
// per-user flags. Writes go through a temporary file and a rename, so a reader sees the
// old file or the new one, never half of one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "auth/auth_error.h"

namespace qm::auth {

struct UserSpecificSettings {
  bool has_seen_welcome_guide = false;
  bool operator==(const UserSpecificSettings&) const = default;
};

struct SettingsFile {
  std::uint32_t version = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> backup_dir;
  bool image_processing_enabled = false;
  std::map<std::string, UserSpecificSettings> per_user;
  bool operator==(const SettingsFile&) const = default;
};

// Parses the file's text; nullopt-like error text on failure.
platform::Expected<SettingsFile, std::string> parse_settings(std::string_view text);
std::string serialize_settings(const SettingsFile& s);

class SettingsService {
 public:
  // "<application-support>/Quillmark/settings.json" (the temporary folder when there
  // is no configuration folder).
  SettingsService();
  explicit SettingsService(std::filesystem::path file);

  const std::filesystem::path& path() const { return path_; }

  SettingsFile read() const;
  AuthResult<void> write(SettingsFile s) const;

  AuthResult<std::optional<std::string>> get_device_id() const;
  AuthResult<void> set_device_id(std::string id);
  AuthResult<std::string> get_or_create_device_id();
  AuthResult<std::optional<std::string>> get_backup_dir() const;
  AuthResult<void> set_backup_dir(std::string dir);
  AuthResult<void> clear_backup_dir();
  AuthResult<std::string> get_or_default_backup_dir() const;
  bool get_image_processing_enabled() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex lock_;
};

}  // namespace qm::auth
