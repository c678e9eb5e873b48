#pragma once
// Free and total space of the volume that holds a folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace qm::device {

struct DiskSpace {
  std::uint64_t free_bytes = 0;  // available to this user
  std::uint64_t total_bytes = 0;
};

struct MountEntry {
  std::filesystem::path mount_point;
};

// The mount points of a mount table in the format of /proc/self/mounts (octal escapes
// such as "\040" decoded), in the table's order.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// Index of the volume holding `probe`: the longest mount point (by bytes) that is a
// component-wise prefix of it; among equally long ones the later entry wins.
std::optional<std::size_t> select_mount(const std::vector<MountEntry>& mounts,
                                        const std::filesystem::path& probe);

// The path itself when it exists, else its nearest existing ancestor, else "/".
std::filesystem::path nearest_existing(const std::filesystem::path& path);

// (free, total) bytes of the volume holding `path`, which need not exist yet. The
// error is the message text (start-up logs it as it is).
platform::Expected<DiskSpace, std::string> disk_space_for(const std::filesystem::path& path);
// The same as an AppError: Device "device.unspecified" with that message.
Result<DiskSpace> disk_space_checked(const std::filesystem::path& path);

}  // namespace qm::device
