#pragma once
// The backup runner: reads the sidecar's backup event stream, relays progress,
// respawns the sidecar after a dropped link, removes a partial phone folder after a
// cancellation or a full disk, frees the manager's backup slots and ends every backup
// with exactly one final event.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "device/device_manager.h"
#include "device/models.h"
#include "device/sidecar.h"
#include "platform/cancel.h"
#include "platform/process.h"

namespace qm::device {

struct BackupOutcome {
  std::string udid;
  std::string backup_path;
  double duration_sec = 0;
};

// The mode announced by the last "started" event of a run, shared across its attempts.
struct ModeCell {
  mutable std::mutex mu;
  std::optional<BackupMode> mode;
  void set(BackupMode m) {
    std::lock_guard lock(mu);
    mode = m;
  }
  std::optional<BackupMode> get() const {
    std::lock_guard lock(mu);
    return mode;
  }
};

// What one attempt ended with: the run's outcome, a failure, or the cancel handle won.
struct DrainCancelled {};
using DrainResult = std::variant<BackupOutcome, DeviceError, DrainCancelled>;

// Reads one child's event stream to its end (or until `cancel`), emitting
// "backup-progress" through `emit` and logging a heartbeat every `heartbeat`.
DrainResult drain_backup(platform::UniqueFd stdout_fd,
                         const std::function<void(const Json&)>& emit_progress, ModeCell& mode,
                         const platform::CancellationToken& cancel,
                         std::chrono::milliseconds heartbeat);

// Ends a child: kill first when asked, then wait at most `timeout` (killing it when it
// outlives that). Never leaves a zombie.
void reap_backup_child(std::unique_ptr<platform::Child> child, const std::string& udid,
                       bool kill_first, std::chrono::milliseconds timeout);

// Total size of the regular files under `folder` (symbolic links not followed),
// saturating at the largest 64-bit value.
std::uint64_t sum_directory_bytes(const std::filesystem::path& folder);

// What the backup start hands to the runner.
struct RunnerArgs {
  platform::UniqueFd first_output;
  std::string udid;
  std::string root;
  bool full = false;
  std::shared_ptr<sidecar::StderrTail> tail;
  platform::CancellationToken cancel;
  bool existed_before = false;
};

// The runner body; runs on its own thread until the final event.
void run_backup(const std::shared_ptr<detail::ManagerCore>& core, RunnerArgs args);

}  // namespace qm::device
