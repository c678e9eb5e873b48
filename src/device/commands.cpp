#include "device/commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "db/backup_folder.h"
#include "logging/log.h"
#include "platform/files.h"

namespace qm::device {

namespace fs = std::filesystem;

namespace {

AppError unspecified(std::string msg) {
  return AppError::device(error::code::kDeviceUnspecified, std::move(msg));
}

std::string gib_text(std::optional<std::uint64_t> b) {
  if (!b) return "unknown";
  return fmt::format("{:.1f} GiB", static_cast<double>(*b) / 1073741824.0);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Result<std::string> backup_root(const DeviceManager& mgr) {
  BackupRootFn fn = mgr.backup_root_source();
  if (!fn) return AppError::internal("backup folder source not configured");
  return fn();
}

}  // namespace

Result<void> validate_udid(std::string_view udid) {
  if (udid.empty() || udid.size() > 64) return unspecified("invalid UDID: wrong length");
  if (udid.front() == '-') return unspecified("invalid UDID: leading dash");
  for (char c : udid) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return unspecified("invalid UDID: non-hex characters");
  }
  return {};
}

namespace commands {

Result<Json> check_env(const DeviceManager& mgr, const CancellationToken& cancel) {
  auto r = sidecar::check_env(mgr.options().sidecar, &cancel);
  if (!r) return r.error().to_app_error();
  return r->to_json();
}

Result<Json> start_device_polling(DeviceManager& mgr) {
  mgr.start_polling();
  return Json(nullptr);
}

Result<Json> stop_device_polling(DeviceManager& mgr) {
  mgr.stop_polling();
  return Json(nullptr);
}

Result<Json> pair_device(const DeviceManager& mgr, const std::string& udid,
                         const CancellationToken& cancel) {
  QM_TRY(validate_udid(udid));
  auto r = sidecar::pair(udid, mgr.options().sidecar, &cancel);
  if (!r) return r.error().to_app_error();
  return Json(*r);
}

Result<Json> validate_pair(const DeviceManager& mgr, const std::string& udid,
                           const CancellationToken& cancel) {
  QM_TRY(validate_udid(udid));
  auto r = sidecar::validate_pair(udid, mgr.options().sidecar, &cancel);
  if (!r) return r.error().to_app_error();
  return r->to_json();
}

Result<Json> disable_encryption(const DeviceManager& mgr, const std::string& udid,
                                const std::string& password, const CancellationToken& cancel) {
  QM_TRY(validate_udid(udid));
  if (password.empty() || password.size() > 512) return unspecified("password: empty or too long");
  auto r = sidecar::encryption_off(udid, password, mgr.options().sidecar, &cancel);
  if (!r) return r.error().to_app_error();
  // The phone restarts its backup service after the change; the pause gives it time,
  // unless the program is quitting.
  if (!cancel.sleep_for(mgr.options().encryption_off_pause))
    return DeviceError::cancelled().to_app_error();
  return Json(nullptr);
}

Result<Json> install_apple_devices() {
  return unspecified("Apple Devices is only needed on Windows.");
}
Result<Json> start_apple_devices() {
  return unspecified("Apple Devices is only needed on Windows.");
}

Result<Json> start_backup(DeviceManager& mgr, const std::string& udid, bool full) {
  QM_TRY(validate_udid(udid));
  const std::string root = QM_TRY(backup_root(mgr));

  if (auto space = disk_space_checked(root)) {
    logging::info("backup", "host disk space before backup",
                  {{"backup_dir", root},
                   {"free", gib_text(space->free_bytes)},
                   {"total", gib_text(space->total_bytes)}});
  } else {
    logging::warn("backup", "host disk space probe failed before backup",
                  {{"backup_dir", root}, {"error", space.error().fmt()}});
  }
  if (auto dev = mgr.last_device()) {
    logging::info("backup", "iphone storage before backup",
                  {{"udid", dev->udid},
                   {"device_free", gib_text(dev->device_free_bytes)},
                   {"device_total", gib_text(dev->device_total_bytes)},
                   {"device_free_incl_purgeable", gib_text(dev->device_restore_available_bytes)}});
  } else {
    logging::warn("backup", "no cached device record \u2014 iphone storage unknown before backup");
  }

  const fs::path phone_dir = fs::path(root) / udid;
  std::error_code ec;
  const bool has_manifest =
      fs::symlink_status(db::BackupFolder::manifest_path(phone_dir), ec).type() !=
          fs::file_type::not_found &&
      !ec;
  if (full || !has_manifest) {
    std::optional<std::uint64_t> used;
    if (auto dev = mgr.last_device(); dev && dev->device_free_bytes && dev->device_total_bytes &&
                                      *dev->device_total_bytes >= *dev->device_free_bytes) {
      used = *dev->device_total_bytes - *dev->device_free_bytes;
    }
    auto host = disk_space_checked(root);
    if (used && host && host->free_bytes < *used) {
      logging::warn("backup",
                    "host free space is below iphone used-storage \u2014 proceeding anyway",
                    {{"device_used_gb", static_cast<double>(*used) / 1e9},
                     {"host_free_gb", static_cast<double>(host->free_bytes) / 1e9}});
    }
  }

  QM_TRY(mgr.start_backup(udid, root, full));
  return Json(nullptr);
}

Result<Json> cancel_backup(DeviceManager& mgr) {
  if (auto r = mgr.cancel_backup(); !r) return r.error().to_app_error();
  return Json(nullptr);
}

Result<Json> check_disk_space(const std::string& path) {
  if (path.empty()) return unspecified("disk_space: empty path");
  const DiskSpace s = QM_TRY(disk_space_checked(path));
  return DiskSpaceResult{s.free_bytes, s.total_bytes}.to_json();
}

Result<void> remove_backup(const fs::path& backup_path) {
  const std::string name = backup_path.filename().string();
  const fs::path parent = backup_path.has_parent_path() ? backup_path.parent_path() : backup_path;

  if (!name.empty()) {
    const std::string prefix = name + ".discarded-";
    std::error_code ec;
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry.rfind(prefix, 0) != 0) continue;
      std::error_code tec;
      if (fs::symlink_status(it->path(), tec).type() != fs::file_type::directory) continue;
      std::error_code rec;
      fs::remove_all(it->path(), rec);
      if (rec) {
        logging::warn("backup_delete", "failed to delete .discarded folder, continuing",
                      {{"error", rec.message()}, {"path", logging::display(it->path())}});
      } else {
        logging::info("backup_delete", "deleted .discarded folder",
                      {{"path", logging::display(it->path())}});
      }
    }
  }

  std::error_code ec;
  // remove_all of a missing folder is no error to the library; it is one here.
  if (!exists_no_follow(backup_path))
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!ec) fs::remove_all(backup_path, ec);
  if (!ec) {
    logging::info("backup_delete", "deleted backup folder",
                  {{"backup_path", logging::display(backup_path)}, {"udid", name}});
    return {};
  }
  std::string msg;
  if (ec == std::errc::no_such_file_or_directory) {
    msg = "Backup folder not found. It may have already been deleted.";
  } else if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    msg = "Permission denied. The folder may be in use by another program.";
  } else {
    msg = "Failed to delete backup: " + ec.message();
  }
  logging::error("backup_delete", "delete_backup failed",
                 {{"error", ec.message()}, {"backup_path", logging::display(backup_path)}});
  return AppError::io(error::code::kIoUnspecified, msg);
}

Result<Json> delete_backup(const std::string& backup_path, const BackupForgetter& forget) {
  const fs::path p(backup_path);
  if (!p.is_absolute())
    return AppError::io(error::code::kIoUnspecified, "Backup path must be absolute");
  std::error_code ec;
  (void)fs::status(p, ec);
  if (ec) return AppError::io(error::code::kIoUnspecified, "Backup path does not exist");
  if (fs::status(db::BackupFolder::manifest_path(p), ec).type() != fs::file_type::regular) {
    return unspecified("'" + backup_path + "' is not an iOS backup folder (no Manifest.db inside)");
  }
  if (forget) forget(p);
  QM_TRY(remove_backup(p));
  return Json(nullptr);
}

std::string discarded_name(const std::string& udid, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return fmt::format("{}.discarded-{}", udid, buf);
}

Result<Json> clean_encrypted_backup(const DeviceManager& mgr, const std::string& udid,
                                    const platform::Clock& clock) {
  QM_TRY(validate_udid(udid));
  const std::string root = QM_TRY(backup_root(mgr));
  const fs::path target = fs::path(root) / udid;
  if (!exists_no_follow(target)) {
    logging::debug(
        "device::commands",
        fmt::format("clean_encrypted_backup: nothing to move aside at \"{}\"", target.string()));
    return Json(nullptr);
  }
  // Two calls within one second would aim at the same name; renaming onto an existing
  // folder fails (or, for an empty one, replaces it), and the fallback would then delete
  // the backup. Take the first free name instead.
  const std::string base = discarded_name(udid, clock.now());
  fs::path archived = fs::path(root) / base;
  for (int n = 2; exists_no_follow(archived) && n < 1000; ++n)
    archived = fs::path(root) / (base + "-" + std::to_string(n));

  std::error_code ec;
  fs::rename(target, archived, ec);
  if (!ec) {
    logging::info("encryption",
                  "moved previous encrypted backup aside before retry \u2014 prior data preserved "
                  "for manual recovery",
                  {{"udid", udid}, {"archived_path", logging::display(archived)}});
    return Json(nullptr);
  }
  logging::warn("encryption", "rename to archived path failed \u2014 falling back to delete",
                {{"udid", udid}, {"error", ec.message()}});
  std::error_code rec;
  fs::remove_all(target, rec);
  if (!rec) {
    logging::info("encryption",
                  "wiped previous encrypted backup directory before retry (rename fallback)",
                  {{"udid", udid}});
  } else {
    logging::warn("encryption",
                  "could not move aside or wipe previous encrypted backup directory (continuing "
                  "\u2014 next backup may "
                  "overwrite or fail with a clearer error)",
                  {{"udid", udid}, {"error", rec.message()}});
  }
  return Json(nullptr);
}

Result<std::string> validate_backup_dir(const std::string& path) {
  if (path.empty()) return unspecified("backup_dir: empty path");
  if (path.size() >= 2 &&
      ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/'))) {
    return unspecified("backup_dir: network or device paths are not allowed");
  }
  const fs::path p(path);
  if (!p.is_absolute()) return unspecified("backup_dir: must be an absolute path");
  for (const char* prefix : {"/etc", "/sys", "/proc", "/dev", "/boot", "/usr", "/bin", "/sbin"}) {
    if (path.rfind(prefix, 0) == 0) {
      return unspecified(
          fmt::format("backup_dir: path under system directory '{}' is not allowed", prefix));
    }
  }
  std::error_code ec;
  (void)fs::status(p, ec);
  if (ec) {
    if (auto made = platform::create_private_dirs(p); !made)
      return unspecified("backup_dir: cannot create directory: " + made.error().message());
  }
  // A folder the person chose keeps its mode (their home, a folder they share with a
  // group): each phone's backup inside is private through its own folder.
  if (!fs::is_directory(p, ec)) return unspecified("backup_dir: not a directory");
  // A fresh file of a unique name, never opened through a link a folder may hold under
  // the probe's name; removed again at once.
  auto probe = platform::TempFile::create_beside(p / ".qm-write-probe");
  if (!probe) return unspecified("backup_dir: not writable: " + probe.error().message());
  return path;
}

}  // namespace commands
}  // namespace qm::device
