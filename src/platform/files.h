#pragma once
// Whole-file reads and writes that report the system's error instead of throwing.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/expected.h"

namespace qm::platform {

Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& p);

// Writes `tmp` (created or truncated), flushes it to disk, then renames it over `target`,
// so a reader sees the old file or the new one. On failure `tmp` is removed.
Expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                  const std::filesystem::path& tmp, std::string_view data);

// Writes in place (created or truncated).
Expected<void, std::error_code> write_whole_file(const std::filesystem::path& p, std::string_view data);

}  // namespace qm::platform
