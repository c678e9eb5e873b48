#pragma once
// Media retry staging: copies of media files whose upload failed, kept in one
// persistent folder ("retry_media" in the application folder) until a later retry no
// longer needs them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::media {

// "<application-support>/com.harborvale.quillmark/retry_media", created when missing;
// nullopt (with a warning when creation failed) when there is no such folder.
std::optional<std::filesystem::path> retry_media_dir();
// The same below a given application-support folder (tests, the first-run wipe).
std::optional<std::filesystem::path> retry_media_dir_in(const std::filesystem::path& app_support);

// Every character but ASCII letters, digits, "_" and "-" becomes one "_".
std::string safe_stage_key(std::string_view key);

// The key of one item's staged copy: "<prefix>_<user>_<16 hex digits of the source's
// hash>_<item>". Item ids are unique only within one account and one backup (or chat
// store), so both are in the name and two owners' copies never replace each other.
std::string owner_stage_key(std::string_view prefix, std::string_view user_id,
                            std::string_view source, std::string_view item);

// Copies `source` into the staging folder as "<safe key>_<file name>" and gives the
// copy's path; a source already inside the folder is returned unchanged. The copy gets
// its name only once complete and on disk. nullopt when the copy failed (the caller
// keeps the source path).
std::optional<std::string> stage_file(const std::string& source, const std::string& key);

// Deletes a staged copy. Only a file whose canonical path lies inside the staging
// folder is ever deleted; anything else (a source file, a link leading out) is left.
void remove_staged(const std::string& path);

// The file name sent with an upload: the stem of `source_name` (else `fallback_stem`)
// plus the lower-cased extension of the file actually sent (else of the source name).
std::string build_upload_filename(const std::string& source_name, const std::string& sent_path,
                                  const std::string& fallback_stem);

}  // namespace qm::media
