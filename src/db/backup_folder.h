#pragma once
// A phone backup folder: its "Manifest.db", opened once per run, answers which stored
// file holds a (domain, relative path) of the phone, and where that file lies.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/foreign_db.h"
#include "db/logged_rows.h"
#include "db/sqlite.h"
#include "error/app_error.h"

namespace qm::db {

// The texts a batched file-id lookup writes into its errors and log lines.
struct FileIdLookupTexts {
  std::string_view prepare = "Manifest batch prepare";
  std::string_view query = "Manifest batch query";
  RowDropLog drops = RowDropLog::store("manifest::lookup_attachment_file_ids");
  std::string_view perf_target = "parse";
  std::string_view perf = "[PERF] manifest attachment lookup";
};

class BackupFolder {
 public:
  // "<root>/Manifest.db" (no input or output).
  static std::filesystem::path manifest_path(const std::filesystem::path& root);
  // Opens the manifest read-only through the check (a regular file inside `root`, read
  // through the checked descriptor). `context` heads the error when it cannot be opened.
  static Result<BackupFolder> open(std::filesystem::path root,
                                   const char* context = "Cannot open Manifest.db");

  const std::filesystem::path& root() const { return root_; }

  // The fileID of (domain, relative path); none when the manifest doesn't list it or
  // lists an id that is not a plain file name.
  Result<std::optional<std::string>> file_id(std::string_view domain,
                                             std::string_view relative_path);
  // Where the listed file is stored; none when it is not listed (existence unchecked).
  Result<std::optional<std::filesystem::path>> file_path(std::string_view domain,
                                                         std::string_view relative_path);
  // The same as a database of this backup, for open_immutable or copy_with_log.
  Result<std::optional<ForeignDb>> database(std::string_view domain,
                                            std::string_view relative_path);
  // A stored file of this backup as a database of it.
  ForeignDb foreign(const std::filesystem::path& stored) const;
  // relativePath -> fileID for the listed paths of `domain`, in statements of at most
  // 500 paths; rows whose id is not a plain name are dropped.
  Result<std::unordered_map<std::string, std::string>> file_ids(
      std::string_view domain, const std::vector<std::string>& relative_paths,
      const FileIdLookupTexts& texts = {});
  // The same for "MediaDomain".
  Result<std::unordered_map<std::string, std::string>> attachment_file_ids(
      const std::vector<std::string>& relative_paths) {
    return file_ids("MediaDomain", relative_paths);
  }

 private:
  BackupFolder(std::filesystem::path root, Database manifest)
      : root_(std::move(root)), manifest_(std::move(manifest)) {}
  std::filesystem::path root_;
  Database manifest_;
};

// root / first two characters of the id / id. No input or output.
std::filesystem::path backup_file_path(const std::filesystem::path& root, std::string_view file_id);

// A file id read from a manifest is used as a file name under the backup folder: it
// must be one plain name (no separators, no NUL, not "."), and its first two
// characters, which name its folder, must not be "..": else it is treated as not listed.
bool is_safe_file_id(std::string_view file_id);

// The database the backup at `root` stores for (domain, relative path), only when its
// manifest lists it and something lies under its name (whether it may be opened is
// open_immutable's to say); none otherwise (an unreadable manifest included).
std::optional<ForeignDb> backup_db_path(const std::filesystem::path& root, std::string_view domain,
                                        std::string_view relative_path);

}  // namespace qm::db
