#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "device/device_manager.h"

namespace qm::device {

platform::Expected<DiskSpace, std::string> disk_space_for(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) p = p.parent_path();
  struct statvfs st {};
  if (p.empty() || ::statvfs(p.c_str(), &st) != 0) return platform::Unexpected{std::string(std::strerror(errno))};
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace qm::device
