#pragma once
// Finding iPhone backups on this machine: folders holding "Manifest.db" in the
// program's backup folder, the platform tools' backup folders and mounted volumes,
// within a bounded depth. Unreadable folders and files are left out, never fatal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/time.h"

namespace qm::parse {

struct ExistingBackupRef {
  std::string backup_path;
  std::string udid;
  std::string taken_at;
  std::optional<std::string> device_name;
  bool operator==(const ExistingBackupRef&) const = default;
};

// {"backupPath", "udid", "takenAt", "deviceName"}.
platform::Json to_json(const ExistingBackupRef& r);

struct SearchRoot {
  std::filesystem::path path;
  int depth = 2;
};

// The configured folder, the three home-folder locations (when the home is known), the
// drive roots C:\ .. Z:\ (Windows only) and "/Volumes" (depth 3), in that order.
std::vector<SearchRoot> default_search_roots(const std::string& configured_folder,
                                             const std::optional<std::filesystem::path>& home);

// Every backup under the roots, newest "takenAt" first (stable).
std::vector<ExistingBackupRef> scan_roots(const std::vector<SearchRoot>& roots);
std::vector<ExistingBackupRef> scan_existing_backups(const std::string& configured_folder);

void scan_for_backups(const std::filesystem::path& folder, int depth, std::set<std::string>& seen,
                      std::vector<ExistingBackupRef>& out);
void push_backup_ref(const std::filesystem::path& folder, std::set<std::string>& seen,
                     std::vector<ExistingBackupRef>& out);

// The phone's name from a backup's "Info.plist" (XML or binary); none when not found.
std::optional<std::string> device_name_from_info_plist(std::string_view data);

// A file's modification time as RFC 3339 UTC with whole seconds and "+00:00"; none
// when it can't be read or lies before 1970.
std::optional<std::string> modified_rfc3339(const std::filesystem::path& p);

// When the phone backup at `backup_root` was made: its Manifest.db's modification time
// (the backup's "takenAt"), never later than now. A backup shows the phone's messages
// up to then and no further. None when it cannot be read.
std::optional<platform::UtcTime> backup_made_at(const std::filesystem::path& backup_root);

// What tells one phone backup from another, and from the same phone's backup made anew:
// its folder's name and when its Manifest.db was written, to the nanosecond. None when
// the folder holds no Manifest.db that can be examined.
std::optional<std::string> backup_identity(const std::filesystem::path& backup_root);

// True when `p` can be examined: it exists and every folder on its way can be searched.
bool can_examine(const std::filesystem::path& p);

}  // namespace qm::parse
