#pragma once
// Judging a backup folder before use: does it hold "Manifest.db", and are the files
// its manifest lists really on disk (a fixed sample of them)?
#include <cstdint>
#include <string>

#include "error/app_error.h"
#include "platform/json.h"

namespace qm::parse {

struct BackupCompleteness {
  std::int64_t expected_files = 0;
  std::int64_t sample_size = 0;
  std::int64_t sample_present = 0;
  double present_ratio = 0.0;
  bool complete = false;
  std::string taken_at;  // "" when the manifest's time can't be read
};

// {"expectedFiles", "sampleSize", "samplePresent", "presentRatio", "complete", "takenAt"}.
platform::Json to_json(const BackupCompleteness& c);

inline constexpr double kCompleteRatio = 0.98;
inline constexpr int kCompletenessSample = 400;

// Succeeds when `backup_path`/Manifest.db exists (whatever its kind).
Result<void> validate_existing_backup_inner(const std::string& backup_path);

// Counts the manifest's files and checks the first 400 file ids in text order.
Result<BackupCompleteness> check_backup_completeness_inner(const std::string& backup_path);

}  // namespace qm::parse
