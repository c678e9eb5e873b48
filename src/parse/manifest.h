#pragma once
// Finding backed-up files: a file's id from the backup's "Manifest.db" by domain and
// relative path, and where the file with that id is stored in the backup folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "error/app_error.h"

namespace qm::parse {

// Read-only, no mutex, no busy wait; never creates the file.
Result<db::Database> open_manifest(const std::string& manifest_path);

// The fileID of (domain, relative path); none when the manifest doesn't list it.
Result<std::optional<std::string>> lookup_file_id(const std::string& manifest_path, std::string_view domain,
                                                  std::string_view relative_path);

// backup root / first two characters of the id / id. No input or output.
std::filesystem::path backup_file_path(const std::filesystem::path& backup_root, std::string_view file_id);

// A file id read from a manifest is used as a file name under the backup folder: it
// must be one plain name (no separators, no NUL, not "." or ".."), else it is treated
// as not listed.
bool is_safe_file_id(std::string_view file_id);

// "~/Library/SMS/x" and "/var/mobile/Library/SMS/x" both give "Library/SMS/x".
std::string normalize_relative_path(std::string_view recorded);

// relativePath -> fileID for the listed paths of "MediaDomain", in statements of at
// most 500 paths over one connection.
Result<std::unordered_map<std::string, std::string>> lookup_attachment_file_ids(
    const std::string& manifest_path, const std::vector<std::string>& relative_paths);

// The stored file when the manifest lists it and it exists; any error gives none.
std::optional<std::filesystem::path> backup_db_path(const std::filesystem::path& backup_root,
                                                    const std::string& manifest_path, std::string_view domain,
                                                    std::string_view relative_path);

}  // namespace qm::parse
