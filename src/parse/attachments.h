#pragma once
// Ties each attachment row to a real file (through the backup's manifest, or under the
// Mac user's home folder) and later copies the found files into the run's staging
// folder under names that are unique per attachment and stay inside that folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/backup_folder.h"
#include "error/app_error.h"
#include "parse/models.h"
#include "platform/cancel.h"
#include "platform/files.h"

namespace qm::parse {

// "~/Library/SMS/x" and "/var/mobile/Library/SMS/x" both give "Library/SMS/x".
std::string normalize_relative_path(std::string_view recorded);

// Sets `source_path` of every attachment whose blob the manifest lists ("MediaDomain")
// and which is a regular file whose real path lies inside the backup folder.
Result<void> resolve_attachments(db::BackupFolder& backup, std::vector<AttachmentDto>& attachments);

// Where the Mac attachment recorded as `recorded` ("~/Library/Messages/Attachments/..")
// lies: only a regular file, not a link, inside the home's Messages attachments folder
// (mac_attachments_dir); none for an absolute name, a name with "..", a link or a
// folder linked out. `attachments` looks at that folder.
std::optional<std::filesystem::path> mac_attachment_file(platform::FilesInside& attachments,
                                                         const std::filesystem::path& home,
                                                         std::string_view recorded);

// Sets `source_path` of every attachment mac_attachment_file finds. The home folder is
// the user's unless given.
Result<void> resolve_mac_attachments(
    std::vector<AttachmentDto>& attachments,
    const std::optional<std::filesystem::path>& home = std::nullopt);

// The staged file name of one attachment: the backup blob's whole file id (or "mac"
// and the row id for the Mac's files), the row id, then the display name made safe:
// no path separators, no "..", no control characters, at most 255 bytes.
std::string staged_name(const AttachmentDto& a);

// Copies every attachment with a `source_path` into `staging_dir` and sets its
// `resolved_path`. Only regular files that are not links and whose real path lies
// inside `root` (the backup folder, or the Mac's attachments folder) are copied, each
// checked on the file it opens; a copy carries its name only once complete. A file that
// cannot be copied (one too large for the room the staging folder has among them) is
// set aside without a `resolved_path`; the staging stops on cancellation and on a disk
// full for everything (platform::stage_file_copy).
Result<void> materialize_attachments(std::vector<AttachmentDto>& attachments,
                                     const std::filesystem::path& staging_dir,
                                     const platform::CancellationToken& cancel,
                                     const std::filesystem::path& root);

}  // namespace qm::parse
