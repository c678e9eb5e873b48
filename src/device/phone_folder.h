#pragma once
// Each phone's own folder in the backup folder, "<backup folder>/<UDID>", where the
// sidecar writes that phone's backup. The backup folder is the person's choice and keeps
// the mode they gave it (their home, a folder they share with a group); the phone
// backups inside stay private because their own folders are.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "error/app_error.h"

namespace qm::device {

// Readies the phone's folder before a backup is written into it. Missing, it is made
// 0700 (the backup folder with it, 0700 too, when that is missing as well). There, a
// folder of this user's loses whatever others could do with it. A link, anything but a
// folder, or a folder of another user is refused and left as it is: a backup written
// through it would land where someone else may read it. Nothing is followed through a
// link, and the mode is changed only on the folder this call opened.
Result<void> prepare_phone_folder(const std::filesystem::path& root, std::string_view udid);

// The phone backups an earlier version left open to others in `root` become private:
// each phone's folder and the copies set aside beside it, known by their names and the
// "Manifest.db" they hold. Nothing else in `root`, nor `root` itself, is touched.
// Answers how many changed.
std::size_t make_phone_backups_private(const std::filesystem::path& root);

}  // namespace qm::device
