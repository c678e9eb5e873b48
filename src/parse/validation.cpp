#include "parse/validation.h"

#include "db/backup_folder.h"
#include "logging/log.h"
#include "parse/discovery.h"
#include "parse/sms_parser.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr const char* kValidationOp = "unknown";
}  // namespace

platform::Json to_json(const BackupCompleteness& c) {
  platform::Json j = platform::Json::object();
  j["expectedFiles"] = c.expected_files;
  j["sampleSize"] = c.sample_size;
  j["samplePresent"] = c.sample_present;
  j["presentRatio"] = c.present_ratio;
  j["complete"] = c.complete;
  j["takenAt"] = c.taken_at;
  return j;
}

Result<void> validate_existing_backup_inner(const std::string& backup_path) {
  if (can_examine(db::BackupFolder::manifest_path(backup_path))) return {};
  return AppError::parse("Selected folder is not an iOS backup (no Manifest.db at " + backup_path +
                         ")");
}

Result<BackupCompleteness> check_backup_completeness_inner(const std::string& backup_path) {
  const fs::path manifest = db::BackupFolder::manifest_path(backup_path);
  auto opened = db::open_immutable(db::ForeignDb{backup_path, manifest});
  if (!opened)
    return opened.error().to_app_error(kValidationOp,
                                       "check_backup_completeness: cannot open Manifest.db");
  db::Database db = std::move(opened).value();

  BackupCompleteness c;
  {
    auto st = db.prepare("SELECT COUNT(*) FROM Files WHERE flags = 1");
    if (!st)
      return st.error().to_app_error(kValidationOp,
                                     "check_backup_completeness: count query failed");
    auto more = st->step();
    if (!more)
      return more.error().to_app_error(kValidationOp,
                                       "check_backup_completeness: count query failed");
    if (!*more)
      return AppError::database(kValidationOp,
                                "check_backup_completeness: count query failed: no row");
    c.expected_files = sqlite3_column_int64(st->raw(), 0);
  }
  auto st = db.prepare("SELECT fileID FROM Files WHERE flags = 1 ORDER BY fileID LIMIT 400");
  if (!st)
    return st.error().to_app_error(kValidationOp,
                                   "check_backup_completeness: sample prepare failed");
  std::int64_t dropped = 0;
  for (;;) {
    auto more = st->step();
    if (!more) {
      logging::warn("parse", "check_backup_completeness: fileID row dropped during sample",
                    {{"error", more.error().message}});
      ++dropped;
      break;
    }
    if (!*more) break;
    auto id = st->row().text(0);
    if (!id) {
      logging::warn("parse", "check_backup_completeness: fileID row dropped during sample",
                    {{"error", id.error()}});
      ++dropped;
      continue;
    }
    ++c.sample_size;
    // An id that isn't one plain file name can't name a file of this backup.
    if (db::is_safe_file_id(*id) && can_examine(db::backup_file_path(backup_path, *id)))
      ++c.sample_present;
  }
  if (dropped > 0) {
    logging::warn("parse",
                  "check_backup_completeness: rows dropped from sample due to row-level errors",
                  {{"dropped_rows", dropped}});
  }
  c.present_ratio = c.sample_size == 0 ? 0.0
                                       : static_cast<double>(c.sample_present) /
                                             static_cast<double>(c.sample_size);
  c.complete = c.present_ratio >= kCompleteRatio && c.expected_files > 0;
  c.taken_at = modified_rfc3339(manifest).value_or("");
  logging::info("parse", "check_backup_completeness complete",
                {{"expected_files", c.expected_files},
                 {"sample_size", c.sample_size},
                 {"sample_present", c.sample_present},
                 {"present_ratio", c.present_ratio},
                 {"complete", c.complete},
                 {"taken_at", c.taken_at}});
  return c;
}

}  // namespace qm::parse
