#include "parse/commands.h"

#include <exception>

#include "logging/log.h"
#include "parse/discovery.h"
#include "parse/validation.h"

namespace qm::parse {

Result<platform::Json> list_existing_backups(const std::string& backup_dir) {
  std::vector<ExistingBackupRef> found;
  try {
    found = scan_existing_backups(backup_dir);
  } catch (const std::exception& e) {
    return AppError::other(std::string("list_existing_backups join: ") + e.what());
  } catch (...) {
    return AppError::other("list_existing_backups join: unknown failure");
  }
  logging::info("parse", "list_existing_backups: scan complete", {{"count", found.size()}});
  platform::Json out = platform::Json::array();
  for (const auto& r : found) out.push_back(to_json(r));
  return out;
}

Result<platform::Json> validate_existing_backup(const std::string& backup_path) {
  QM_TRY(validate_existing_backup_inner(backup_path));
  return platform::Json(nullptr);
}

Result<platform::Json> check_backup_completeness(const std::string& backup_path) {
  try {
    auto c = QM_TRY(check_backup_completeness_inner(backup_path));
    return to_json(c);
  } catch (const std::exception& e) {
    return AppError::internal(std::string("check_backup_completeness panicked: ") + e.what());
  } catch (...) {
    return AppError::internal("check_backup_completeness panicked: unknown failure");
  }
}

}  // namespace qm::parse
