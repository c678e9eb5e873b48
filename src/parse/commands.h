#pragma once
// Bodies of the backup commands of the web interface. The dispatcher decodes the
// camelCase arguments, runs these on a task and encodes the result or the AppError.
#include <string>

#include "error/app_error.h"
#include "platform/json.h"

namespace qm::parse {

// "list_existing_backups": no arguments; a JSON array of {"backupPath", "udid",
// "takenAt", "deviceName"}, newest first, found under the backup folder setting
// `backup_dir` and the usual places.
Result<platform::Json> list_existing_backups(const std::string& backup_dir);

// "validate_existing_backup" {"backupPath"}: JSON null when the folder holds
// "Manifest.db"; a Parse error naming the folder otherwise.
Result<platform::Json> validate_existing_backup(const std::string& backup_path);

// "check_backup_completeness" {"backupPath"}: {"expectedFiles", "sampleSize",
// "samplePresent", "presentRatio", "complete", "takenAt"}.
Result<platform::Json> check_backup_completeness(const std::string& backup_path);

}  // namespace qm::parse
