#pragma once
// What goes with a deleted phone backup on the upload side: its rows in the retry queue
// and their staged copies.
#include <filesystem>

namespace qm::upload {

// Deletes the retry rows recorded for `backup_path` from the cache database. A failure
// is logged and never stops the backup's own deletion.
void forget_backup_retries(const std::filesystem::path& backup_path);

}  // namespace qm::upload
