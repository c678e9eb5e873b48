#include "device/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qm::device {

namespace fs = std::filesystem;

namespace {

std::string unescape_mount_field(std::string_view f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' && f[i + 2] >= '0' &&
        f[i + 2] <= '7' && f[i + 3] >= '0' && f[i + 3] <= '7') {
      out += static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0'));
      i += 3;
    } else {
      out += f[i];
    }
  }
  return out;
}

// True when every component of `prefix` starts `p`, in order.
bool is_component_prefix(const fs::path& prefix, const fs::path& p) {
  auto a = prefix.begin(), b = p.begin();
  for (; a != prefix.end(); ++a, ++b) {
    if (a->empty()) continue;  // a trailing separator gives an empty last component
    if (b == p.end() || *a != *b) return false;
  }
  return true;
}

std::string no_volume(const fs::path& path) {
  return "disk_space: no volume found for path '" + path.string() + "'";
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string device, mount_point;
    if (!(ls >> device >> mount_point)) continue;
    out.push_back(MountEntry{fs::path(unescape_mount_field(mount_point))});
  }
  return out;
}

std::optional<std::size_t> select_mount(const std::vector<MountEntry>& mounts,
                                        const fs::path& probe) {
  std::optional<std::size_t> best;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const auto& mp = mounts[i].mount_point;
    if (!mp.is_absolute() || !is_component_prefix(mp, probe)) continue;
    const std::size_t len = mp.native().size();
    if (!best || len >= best_len) {
      best = i;
      best_len = len;
    }
  }
  return best;
}

fs::path nearest_existing(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  for (;;) {
    if (!p.empty() && fs::status(p, ec).type() != fs::file_type::not_found && !ec) return p;
    if (p.empty() || p == p.parent_path()) return "/";
    p = p.parent_path();
  }
}

platform::Expected<DiskSpace, std::string> disk_space_for(const fs::path& path) {
  fs::path probe = nearest_existing(path);
  std::error_code ec;
  if (!probe.is_absolute()) probe = fs::absolute(probe, ec);
  probe = probe.lexically_normal();

  std::ifstream f("/proc/self/mounts");
  std::stringstream text;
  text << f.rdbuf();
  const auto mounts = parse_mount_table(text.str());
  const auto idx = select_mount(mounts, probe);
  if (!idx) return platform::Unexpected{no_volume(path)};

  struct statvfs st {};
  if (::statvfs(mounts[*idx].mount_point.c_str(), &st) != 0) {
    return platform::Unexpected{"disk_space: cannot read volume of '" + path.string() +
                                "': " + std::strerror(errno)};
  }
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
                   static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

Result<DiskSpace> disk_space_checked(const fs::path& path) {
  auto r = disk_space_for(path);
  if (!r) return AppError::device(error::code::kDeviceUnspecified, r.error());
  return *r;
}

}  // namespace qm::device
