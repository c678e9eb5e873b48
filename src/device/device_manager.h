#pragma once
// The phone area's long-lived service: device polling with its status events, the
// backup in flight (its child process and cancel handle) and the shutdown that the
// exit handler runs.
//
// Four slots, each behind its own mutex: polling_cancel, backup_cancel, backup_child and
// last_status. Only two pairs are ever held together, always in this order:
// polling_cancel then last_status, and backup_child then backup_cancel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/disk_space.h"
#include "device/models.h"
#include "device/sidecar.h"
#include "platform/cancel.h"
#include "platform/event_sink.h"
#include "platform/expected.h"
#include "platform/process.h"
#include "platform/tasks.h"

namespace qm::device {

// Cadences and limits; tests shorten them.
struct ManagerOptions {
  sidecar::Timings sidecar;
  std::chrono::milliseconds poll_fast{1000};  // wait after a change or while not stably ready
  std::chrono::milliseconds poll_slow{3000};  // wait once ready and unchanged for 3 polls
  std::chrono::milliseconds backup_idle_step{1000};  // polling pause while a backup runs
  std::chrono::milliseconds respawn_delay{5000};     // dropped link -> next attempt
  std::chrono::milliseconds reap_timeout{10'000};    // child exit after its output ended
  std::chrono::milliseconds heartbeat{10'000};       // "Backup in progress" log period
  std::chrono::milliseconds encryption_off_pause{3000};
  std::uint32_t max_attempts = 3;
};

// Gives the backup root folder (the settings service's backup folder).
using BackupRootFn = std::function<Result<std::string>()>;

namespace detail {

// The shared core of a DeviceManager. Its background threads (polling, the backup runner
// and the drains of the sidecar's standard error) are tasks of `tasks`: the manager's
// shutdown cancels them and joins them, so none outlives the manager or the shell whose
// events they send.
struct ManagerCore {
  std::shared_ptr<platform::EventSink> events;
  ManagerOptions opts;

  std::mutex polling_mu;
  std::optional<platform::CancellationToken> polling_cancel;
  std::mutex backup_cancel_mu;
  std::optional<platform::CancellationToken> backup_cancel;
  std::mutex backup_child_mu;
  std::unique_ptr<platform::Child> backup_child;
  std::mutex last_status_mu;
  std::optional<DeviceStatus> last_status;

  std::mutex root_mu;
  BackupRootFn backup_root;

  // Cancelled by shutdown: ends the drains that outlive their child.
  platform::CancellationToken stopping;
  platform::TaskSpawner tasks;

  ManagerCore();
  void emit(const char* event, const Json& payload);
  // Runs `fn` as a task of this manager; false (nothing runs) once shutdown began.
  bool spawn_task(std::string name, std::function<void()> fn);
  // Reads the standard error of a backup child on a task of this manager.
  void drain_stderr(platform::UniqueFd fd, std::shared_ptr<sidecar::StderrTail> tail);
};

}  // namespace detail

class DeviceManager {
 public:
  explicit DeviceManager(std::shared_ptr<platform::EventSink> events, ManagerOptions opts = {});
  // Stops polling and kills a backup in flight (as shutdown()).
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  const ManagerOptions& options() const { return core_->opts; }
  // Where the detection log and the backup start find the backup folder.
  void set_backup_root_source(BackupRootFn fn);
  BackupRootFn backup_root_source() const;

  // Starts the polling task unless one runs; when one runs, re-emits the last status.
  void start_polling();
  // Cancels the polling task without waiting for its current poll.
  void stop_polling();
  // One poll: every sidecar failure becomes a status.
  DeviceStatus poll_once(const platform::CancellationToken* cancel = nullptr) const;
  std::optional<DeviceRecord> last_device() const;
  std::optional<DeviceStatus> last_status() const;
  void log_storage_on_detection(const DeviceStatus& status) const;

  // The start half of a backup: refuses while one is in flight, readies the phone's own
  // folder (private to its user, see phone_folder.h), starts the child, its
  // standard-error drain and the runner. `root` is the backup root folder.
  Result<void> start_backup(const std::string& udid, const std::string& root, bool full);
  // Cancels the backup in flight; NoBackupInProgress when there is none.
  DeviceResult<void> cancel_backup();
  bool backup_in_flight() const;

  // Stops polling, cancels the backup, kills its child, then waits for every background
  // thread of this manager (the runner removes a partial folder and sends its last
  // event first). Afterwards nothing new starts.
  void shutdown();

  // Waits until every background thread of this manager has ended (tests).
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::ManagerCore> core_;
};

// Storage text of the detection log: bytes / 2^30 with one decimal and " GB".
std::string gb_text(std::optional<std::uint64_t> bytes);

}  // namespace qm::device
