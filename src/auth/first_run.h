#pragma once
// The first thing a launch does, before logging exists: tell a first launch or a
// reinstall (wipe every piece of local state) from an update or a normal start, and
// close the bookkeeping of an in-app update. Diagnostics go to standard error.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/expected.h"

namespace qm::auth::first_run {

enum class LaunchKind { FirstLaunch, Reinstall, Update, Normal };
const char* launch_kind_name(LaunchKind k);

struct MarkerState {
  std::optional<std::string> file_id;
  std::optional<std::string> app_version;
  bool update_flag = false;
};
// nullopt when the text is not a marker (empty, or another tag than v1/v2).
std::optional<MarkerState> parse_marker(std::string_view text);
std::string format_marker(const std::optional<std::string>& file_id, const std::string& version);

struct UpdateOutcome {
  bool installed = false;
  std::optional<std::string> from_version;  // installed: the version before
  std::optional<std::string> to_version;    // installed: the current version; else the target
  bool operator==(const UpdateOutcome&) const = default;
};

struct LaunchReport {
  std::optional<std::string> previous_version;
  std::optional<UpdateOutcome> update_outcome;
  bool wiped = false;
  LaunchKind kind = LaunchKind::Normal;
  // Writes the report's lines once logging runs (target "lifecycle").
  void log() const;
};

// What the wipe deletes; each getter gives the location or why it has none.
struct WipeTargets {
  std::function<platform::Expected<void, std::string>()> clear_keychain;
  std::function<platform::Expected<std::string, std::string>()> cache_db_path;
  std::function<std::optional<std::filesystem::path>()> retry_media_dir;
  std::function<std::optional<std::filesystem::path>()> gallery_cache_dir;
  // Staging folders of the sync runs (inside the private temporary folder).
  std::function<std::vector<std::filesystem::path>()> staging_dirs;
};

struct CheckContext {
  std::filesystem::path quillmark_dir;  // "<application-support>/Quillmark"
  std::string current_version;
  std::optional<std::string> current_file_id;
  std::chrono::system_clock::time_point now;
  WipeTargets targets;
  std::function<void(const std::string&)> diag;  // one line, without its line feed
};

std::filesystem::path install_marker_path();
platform::Expected<void, std::error_code> set_update_pending(
    bool pending, const std::optional<std::string>& target);
std::optional<UpdateOutcome> take_update_outcome();

// The program's context: real paths, version, file id, clock and wipe targets.
CheckContext default_context();
LaunchReport run_check(const CheckContext& ctx);
LaunchReport run_first_run_wipe_if_needed();

// Deletes "<name>_optimized.<image ext>" copies, only inside phone backup folders
// (folders holding a Manifest.db) below `dir`.
void sweep_optimized_in(const std::filesystem::path& dir, int depth,
                        const std::function<void(const std::string&)>& diag,
                        bool inside_backup = false);

// The staging folder names the sync runs use inside the private temporary folder.
inline constexpr const char* kImStagingName = "quillmark_attachments";
inline constexpr const char* kWaStagingName = "quillmark_wa_media";

}  // namespace qm::auth::first_run
