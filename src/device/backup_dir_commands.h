#pragma once
// The backup-folder commands that read or change the stored backup root.
#include <memory>
#include <string>

#include "auth/settings.h"
#include "device/device_manager.h"
#include "error/app_error.h"
#include "platform/json.h"

namespace qm::device::commands {

// "get_backup_dir": the root as a JSON string (the default folder is created).
Result<platform::Json> get_backup_dir(const auth::SettingsService& settings);
// "set_backup_dir" {path}: empty clears the stored choice; otherwise the checked path
// is stored. null.
Result<platform::Json> set_backup_dir(auth::SettingsService& settings, const std::string& path);
// The backup-root source a DeviceManager reads; it shares the settings service, so a
// task of the manager can read it while the program shuts down.
BackupRootFn backup_root_from(std::shared_ptr<const auth::SettingsService> settings);

}  // namespace qm::device::commands
