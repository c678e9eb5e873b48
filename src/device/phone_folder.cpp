#include "device/phone_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "device/commands.h"
#include "logging/log.h"
#include "platform/files.h"
#include "platform/process.h"

namespace qm::device {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPhoneFolderTarget = "backup";

std::error_code errno_code() {
  return {errno, std::system_category()};
}

AppError refused(std::string_view udid, const char* reason, const char* message) {
  logging::warn(kPhoneFolderTarget, "phone backup folder refused",
                {{"udid", std::string(udid)}, {"reason", reason}});
  return AppError::device(error::code::kDeviceUnspecified, message);
}

}  // namespace

Result<void> prepare_phone_folder(const fs::path& root, std::string_view udid) {
  if (auto made = platform::create_private_dirs(root); !made)
    return AppError::io_ctx("opening the backup folder", made.error());
  platform::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat root_st {};
  if (!root_fd.valid() || ::fstat(root_fd.get(), &root_st) != 0)
    return AppError::io_ctx("opening the backup folder", errno_code());

  const std::string name(udid);
  if (::mkdirat(root_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return AppError::io_ctx("making the phone's backup folder", errno_code());
  platform::UniqueFd fd(
      ::openat(root_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return refused(udid, "link or not a folder",
                     "The phone's folder in the backup folder is a link or not a folder, so no "
                     "backup is written there. Move it away or choose another backup folder.");
    }
    return AppError::io_ctx("opening the phone's backup folder", errno_code());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return AppError::io_ctx("opening the phone's backup folder", errno_code());
  // Whoever owns the backup folder itself can replace anything in it anyway, and a
  // drive without owners shows its one owner on every entry; any other owner could
  // read the backup.
  if (st.st_uid != ::geteuid() && st.st_uid != root_st.st_uid) {
    return refused(udid, "another user's folder",
                   "The phone's folder in the backup folder belongs to another user, so no "
                   "backup is written there. Move it away or choose another backup folder.");
  }
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      ::fchmod(fd.get(), st.st_mode & 07700) != 0) {
    // A drive without permissions keeps what it gives; the backup goes on.
    logging::warn(kPhoneFolderTarget, "phone backup folder could not be made private (non-fatal)",
                  {{"udid", std::string(udid)}, {"error", errno_code().message()}});
  }
  return {};
}

std::size_t make_phone_backups_private(const fs::path& root) {
  std::size_t changed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    // "<UDID>" or a copy set aside as "<UDID>.discarded-<time>".
    if (!validate_udid(std::string_view(name).substr(0, name.find(".discarded-")))) continue;
    if (!platform::is_regular_file_inside(entry, entry / "Manifest.db")) continue;
    changed += platform::make_private(entry, false);
  }
  return changed;
}

}  // namespace qm::device
