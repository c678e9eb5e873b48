#pragma once
// The support bundle: the program's log files and a short "system-info.txt" packed into
// one zip, either where the user chose or beside the log folder (then revealed).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/system_facts.h"
#include "error/app_error.h"
#include "platform/clock.h"
#include "platform/time.h"
#include "shell/app_handle.h"

namespace qm::app {

// Where an export reads from and writes its temporary copy.
struct ExportEnv {
  std::filesystem::path log_dir;          // the folder of the daily files
  std::filesystem::path snapshot_root;    // private (0700) folder for the snapshot copy
  std::chrono::milliseconds settle{200};  // lets lines still queued reach the day's file
  std::shared_ptr<platform::Clock> clock;
};

// The program's log folder, its private temporary folder and the real clock. An empty
// snapshot_root means there is no private temporary folder.
ExportEnv default_export_env();

// "logs_export_" + "%Y%m%dT%H%M%SZ" (UTC) + ".zip".
std::string export_archive_name(platform::UtcTime t);

// True for the files a bundle takes: the daily files "quillmark.*" and "msi-update.log".
bool export_takes_file(std::string_view name);

// Checks a destination the user chose; the archive path to write (canonical parent and
// the chosen file name), or an Other error saying what is wrong.
Result<std::filesystem::path> validate_export_destination(std::string_view destination);

// The text of "system-info.txt".
std::string build_system_info(const SystemFacts& facts, platform::UtcTime now);
std::string build_system_info();

// Command "export_logs": the path of the written archive.
Result<std::string> export_logs(shell::AppHandle& app,
                                const std::optional<std::string>& destination,
                                const ExportEnv& env);

}  // namespace qm::app
