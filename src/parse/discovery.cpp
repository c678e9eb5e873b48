#include "parse/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "db/backup_folder.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kCap = 64;
constexpr std::size_t kInfoPlistCap = std::size_t{1} << 20;

bool never_entered(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Windows",      "Program Files", "Program Files (x86)",
      "ProgramData",  "$Recycle.Bin",  "System Volume Information",
      "node_modules", "AppData"};
  if (name.starts_with(".")) return true;
  for (auto n : kNames) {
    if (platform::iequals_ascii(name, n)) return true;
  }
  return false;
}

std::optional<std::string> xml_value(std::string_view text, std::string_view key) {
  auto k = text.find(key);
  if (k == std::string_view::npos) return std::nullopt;
  std::string_view after = text.substr(k + key.size());
  // Cut the search window at 2048 bytes, moved back to a character boundary.
  std::size_t limit = std::min<std::size_t>(after.size(), 2048);
  while (limit < after.size() && limit > 0 &&
         (static_cast<unsigned char>(after[limit]) & 0xC0) == 0x80)
    --limit;
  std::string_view window = after.substr(0, limit);
  auto open = window.find("<string>");
  if (open == std::string_view::npos) return std::nullopt;
  auto close = window.find("</string>", open + 8);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view v = platform::trim_white_space(window.substr(open + 8, close - open - 8));
  if (v.empty() || v.front() == '<') return std::nullopt;
  return std::string(v);
}

bool only_upper_and_underscore(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

bool can_examine(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

platform::Json to_json(const ExistingBackupRef& r) {
  platform::Json j = platform::Json::object();
  j["backupPath"] = r.backup_path;
  j["udid"] = r.udid;
  j["takenAt"] = r.taken_at;
  j["deviceName"] = r.device_name ? platform::Json(*r.device_name) : platform::Json(nullptr);
  return j;
}

std::optional<std::string> device_name_from_info_plist(std::string_view data) {
  if (data.size() < 5) return std::nullopt;
  bool xml = data.starts_with("<?xml") || data.starts_with("<plist") ||
             data.starts_with("\xEF\xBB\xBF<?xml");
  if (xml) {
    if (!platform::valid_utf8(data)) return std::nullopt;
    if (auto v = xml_value(data, "<key>Device Name</key>")) return v;
    return xml_value(data, "<key>Display Name</key>");
  }
  if (data.size() < 11) return std::nullopt;
  auto k = data.find("Device Name");
  if (k == std::string_view::npos) return std::nullopt;
  std::string_view after = data.substr(k + 11, 256);
  std::size_t run_start = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < after.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(after[i]);
    bool printable = c >= 0x20 && c <= 0x7E;
    if (printable) {
      if (!in_run) {
        run_start = i;
        in_run = true;
      }
      continue;
    }
    if (in_run) {
      in_run = false;
      if (i - run_start < 3) continue;
      std::string_view cand = platform::trim_white_space(after.substr(run_start, i - run_start));
      if (cand.empty() || cand.front() == '<' || cand.find('/') != std::string_view::npos ||
          cand.find('\\') != std::string_view::npos || only_upper_and_underscore(cand)) {
        continue;
      }
      return std::string(cand);
    }
  }
  return std::nullopt;
}

std::optional<platform::UtcTime> backup_made_at(const fs::path& backup_root) {
  struct stat st {};
  if (::stat(db::BackupFolder::manifest_path(backup_root).c_str(), &st) != 0) return std::nullopt;
  const platform::UtcTime made{std::chrono::seconds(st.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  const auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return std::min(made, platform::UtcTime(now));
}

std::optional<std::string> backup_identity(const fs::path& backup_root) {
  struct stat st {};
  if (::stat(db::BackupFolder::manifest_path(backup_root).c_str(), &st) != 0) return std::nullopt;
  fs::path folder = backup_root.lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  const platform::UtcTime written{std::chrono::seconds(st.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return folder.filename().string() + " " + platform::format_rfc3339_utc(written);
}

std::optional<std::string> modified_rfc3339(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return platform::format_unix_seconds_rfc3339(st.st_mtim.tv_sec,
                                               platform::UtcDesignator::PlusZeroZero);
}

void push_backup_ref(const fs::path& folder, std::set<std::string>& seen,
                     std::vector<ExistingBackupRef>& out) {
  std::error_code ec;
  fs::path canon = fs::canonical(folder, ec);
  std::string key = ec ? folder.string() : canon.string();
  if (!seen.insert(key).second) return;
  ExistingBackupRef r;
  std::string name = folder.filename().string();
  if (name.empty()) name = folder.parent_path().filename().string();  // a path ending in "/"
  r.udid = platform::valid_utf8(name) ? name : "";
  if (auto t = modified_rfc3339(db::BackupFolder::manifest_path(folder))) {
    r.taken_at = *t;
  } else {
    r.taken_at = platform::format_rfc3339_utc(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
        platform::FractionDigits::Auto, platform::UtcDesignator::PlusZeroZero);
  }
  // The folder may hold anything: a FIFO or a link to a device there must neither block
  // the search nor fill memory.
  if (auto data = platform::read_regular_file(folder / "Info.plist", kInfoPlistCap))
    r.device_name = device_name_from_info_plist(*data);
  r.backup_path = platform::utf8_lossy(folder.string());
  out.push_back(std::move(r));
}

void scan_for_backups(const fs::path& folder, int depth, std::set<std::string>& seen,
                      std::vector<ExistingBackupRef>& out) {
  if (out.size() >= kCap) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec) || dec) continue;  // follows links
    std::string name = platform::utf8_lossy(it->path().filename().string());
    if (never_entered(name)) continue;
    if (can_examine(db::BackupFolder::manifest_path(it->path()))) {
      push_backup_ref(it->path(), seen, out);
    } else if (depth > 1) {
      scan_for_backups(it->path(), depth - 1, seen, out);
    }
  }
}

std::vector<SearchRoot> default_search_roots(const std::string& configured,
                                             const std::optional<fs::path>& home) {
  std::vector<SearchRoot> roots;
  roots.push_back({fs::path(configured), 2});
  if (home) {
    roots.push_back({*home / "Apple" / "MobileSync" / "Backup", 2});
    roots.push_back(
        {*home / "AppData" / "Roaming" / "Apple Computer" / "MobileSync" / "Backup", 2});
    roots.push_back({*home / "Library" / "Application Support" / "MobileSync" / "Backup", 2});
  }
#ifdef _WIN32
  for (char d = 'C'; d <= 'Z'; ++d) roots.push_back({fs::path(std::string(1, d) + ":\\"), 2});
#endif
  roots.push_back({fs::path("/Volumes"), 3});
  return roots;
}

std::vector<ExistingBackupRef> scan_roots(const std::vector<SearchRoot>& roots) {
  std::set<std::string> seen;
  std::vector<ExistingBackupRef> out;
  for (const auto& r : roots) {
    if (!can_examine(r.path)) continue;
    if (can_examine(db::BackupFolder::manifest_path(r.path))) {
      push_backup_ref(r.path, seen, out);
    } else {
      scan_for_backups(r.path, r.depth, seen, out);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ExistingBackupRef& a, const ExistingBackupRef& b) {
                     return a.taken_at > b.taken_at;
                   });
  return out;
}

std::vector<ExistingBackupRef> scan_existing_backups(const std::string& configured_folder) {
  return scan_roots(default_search_roots(configured_folder, platform::home_dir()));
}

}  // namespace qm::parse
