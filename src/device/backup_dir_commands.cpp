#include "device/backup_dir_commands.h"

#include "device/commands.h"

namespace qm::device::commands {

Result<platform::Json> get_backup_dir(const auth::SettingsService& settings) {
  auto r = settings.get_or_default_backup_dir();
  if (!r) return r.error().to_app_error();
  return platform::Json(*r);
}

Result<platform::Json> set_backup_dir(auth::SettingsService& settings, const std::string& path) {
  if (path.empty()) {
    if (auto r = settings.clear_backup_dir(); !r) return r.error().to_app_error();
    return platform::Json(nullptr);
  }
  std::string checked = QM_TRY(validate_backup_dir(path));
  if (auto r = settings.set_backup_dir(std::move(checked)); !r) return r.error().to_app_error();
  return platform::Json(nullptr);
}

BackupRootFn backup_root_from(std::shared_ptr<const auth::SettingsService> settings) {
  return [settings = std::move(settings)]() -> Result<std::string> {
    auto r = settings->get_or_default_backup_dir();
    if (!r) return r.error().to_app_error();
    return std::move(r).value();
  };
}

}  // namespace qm::device::commands
