#include "device/device_manager.h"

#include <fmt/format.h>

#include <limits>

#include "device/backup_runner.h"
#include "device/phone_folder.h"
#include "logging/log.h"

namespace qm::device {

namespace fs = std::filesystem;
using platform::CancellationToken;

namespace {

constexpr const char* kManagerTarget = "device::device_manager";

bool status_changed(const std::optional<DeviceStatus>& prev, const DeviceStatus& now) {
  if (!prev) return true;
  if (prev->state != now.state) return true;
  if (prev->device.has_value() != now.device.has_value()) return true;
  if (prev->device && now.device && prev->device->udid != now.device->udid) return true;
  return prev->error_code != now.error_code;
}

DeviceStatus status_of(DeviceState s, std::optional<DeviceRecord> dev = std::nullopt,
                       std::optional<std::string> code = std::nullopt,
                       std::optional<std::string> detail = std::nullopt) {
  DeviceStatus st;
  st.state = s;
  st.device = std::move(dev);
  st.error_code = std::move(code);
  st.error_detail = std::move(detail);
  return st;
}

DeviceStatus poll_once_core(const detail::ManagerCore& core, const CancellationToken* cancel);
void log_storage_core(detail::ManagerCore& core, const DeviceStatus& status);

void polling_task(const std::shared_ptr<detail::ManagerCore>& core, CancellationToken cancel) {
  logging::info(kManagerTarget, "device polling started");
  std::optional<DeviceStatus> prev;
  std::uint32_t unchanged = 0;
  while (!cancel.is_cancelled()) {
    bool backup_running;
    {
      std::lock_guard lock(core->backup_cancel_mu);
      backup_running = core->backup_cancel.has_value();
    }
    if (backup_running) {
      if (!cancel.sleep_for(core->opts.backup_idle_step)) break;
      continue;
    }
    DeviceStatus status = poll_once_core(*core, &cancel);
    if (cancel.is_cancelled()) break;  // the poll was abandoned
    {
      std::lock_guard lock(core->last_status_mu);
      core->last_status = status;
    }
    std::chrono::milliseconds wait = core->opts.poll_fast;
    if (status_changed(prev, status)) {
      unchanged = 0;
      // A phone first seen locked or untrusted (its identifier alone) is logged again once
      // it tells its storage.
      const bool new_device =
          status.device &&
          (!prev || !prev->device || prev->device->udid != status.device->udid ||
           (!prev->device->device_total_bytes && status.device->device_total_bytes));
      if (new_device) log_storage_core(*core, status);
      core->emit(kEventDeviceStatus, status.to_json());
      prev = std::move(status);
    } else {
      if (unchanged < std::numeric_limits<std::uint32_t>::max()) ++unchanged;
      if (unchanged >= 3 && prev->state == DeviceState::Ready) wait = core->opts.poll_slow;
    }
    if (!cancel.sleep_for(wait)) break;
  }
  logging::info(kManagerTarget, "device polling stopped");
}

}  // namespace

namespace detail {

void ManagerCore::emit(const char* event, const Json& payload) {
  if (!events) return;
  try {
    events->emit(event, payload);
  } catch (...) {
    // A failed emission is ignored: the interface catches up with the next event.
  }
}

ManagerCore::ManagerCore()
    : tasks([](const std::string& task, const std::string& what) {
        logging::error("panic", "device task panicked", {{"task", task}, {"error", what}});
      }) {}

bool ManagerCore::spawn_task(std::string name, std::function<void()> fn) {
  return tasks.spawn(std::move(name), std::move(fn));
}

void ManagerCore::drain_stderr(platform::UniqueFd fd, std::shared_ptr<sidecar::StderrTail> tail) {
  if (!fd.valid()) return;
  auto owned = std::make_shared<platform::UniqueFd>(std::move(fd));
  spawn_task("backup stderr", [owned, tail = std::move(tail), stop = stopping] {
    sidecar::drain_stderr(std::move(*owned), *tail, &stop);
  });
}

}  // namespace detail

std::string gb_text(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  return fmt::format("{:.1f} GB", static_cast<double>(*bytes) / 1073741824.0);
}

DeviceManager::DeviceManager(std::shared_ptr<platform::EventSink> events, ManagerOptions opts)
    : core_(std::make_shared<detail::ManagerCore>()) {
  core_->events = std::move(events);
  core_->opts = std::move(opts);
}

DeviceManager::~DeviceManager() {
  shutdown();
}

void DeviceManager::set_backup_root_source(BackupRootFn fn) {
  std::lock_guard lock(core_->root_mu);
  core_->backup_root = std::move(fn);
}

BackupRootFn DeviceManager::backup_root_source() const {
  std::lock_guard lock(core_->root_mu);
  return core_->backup_root;
}

void DeviceManager::start_polling() {
  std::lock_guard lock(core_->polling_mu);
  if (core_->polling_cancel && !core_->polling_cancel->is_cancelled()) {
    std::lock_guard status_lock(core_->last_status_mu);
    if (core_->last_status) core_->emit(kEventDeviceStatus, core_->last_status->to_json());
    return;
  }
  CancellationToken token;
  auto core = core_;
  if (core_->spawn_task("device polling", [core, token] { polling_task(core, token); }))
    core_->polling_cancel = token;
}

void DeviceManager::stop_polling() {
  std::optional<CancellationToken> taken;
  {
    std::lock_guard lock(core_->polling_mu);
    taken = std::move(core_->polling_cancel);
    core_->polling_cancel.reset();
  }
  if (taken) taken->cancel();
}

DeviceStatus DeviceManager::poll_once(const CancellationToken* cancel) const {
  return poll_once_core(*core_, cancel);
}

namespace {
DeviceStatus poll_once_core(const detail::ManagerCore& core, const CancellationToken* cancel) {
  const auto& t = core.opts.sidecar;
  auto listed = sidecar::list_devices(t, cancel);
  if (!listed) {
    const DeviceError& e = listed.error();
    if (e.is_reported(codes::kUsbMuxdUnavailable)) {
      return status_of(DeviceState::DriversNotInstalled, std::nullopt, e.code(), e.detail());
    }
    return status_of(DeviceState::Disconnected, std::nullopt, std::string(codes::kListFailed),
                     e.fmt());
  }
  const auto& udids = *listed;
  if (udids.empty()) return status_of(DeviceState::Disconnected);
  if (udids.size() > 1) return status_of(DeviceState::MultipleDevices);

  auto rec = sidecar::info(udids.front(), t, cancel);
  if (rec) {
    const DeviceState s = rec->paired ? DeviceState::Ready : DeviceState::NeedsPairing;
    return status_of(s, std::move(rec).value());
  }
  const DeviceError& e = rec.error();
  // A locked or untrusted phone tells nothing about itself, but it is there: the record
  // of its identifier alone lets the interface show it with the step it needs (unlock,
  // pair).
  DeviceRecord known;
  known.udid = udids.front();
  if (e.is_reported(codes::kDeviceLocked))
    return status_of(DeviceState::Locked, std::move(known), e.code(), e.detail());
  if (e.is_reported(codes::kTrustRequiredOrDenied) ||
      e.is_reported(codes::kPairingInvalidOrMissing)) {
    return status_of(DeviceState::NeedsPairing, std::move(known), e.code(), e.detail());
  }
  return status_of(DeviceState::Detecting, std::nullopt, std::string(codes::kInfoFailed), e.fmt());
}
}  // namespace

std::optional<DeviceRecord> DeviceManager::last_device() const {
  std::lock_guard lock(core_->last_status_mu);
  if (!core_->last_status) return std::nullopt;
  return core_->last_status->device;
}

std::optional<DeviceStatus> DeviceManager::last_status() const {
  std::lock_guard lock(core_->last_status_mu);
  return core_->last_status;
}

void DeviceManager::log_storage_on_detection(const DeviceStatus& status) const {
  log_storage_core(*core_, status);
}

namespace {
void log_storage_core(detail::ManagerCore& core, const DeviceStatus& status) {
  std::optional<std::uint64_t> total, free, used;
  std::string udid;
  if (status.device) {
    udid = status.device->udid;
    total = status.device->device_total_bytes;
    free = status.device->device_free_bytes;
    if (total && free && *total >= *free) used = *total - *free;
  }
  logging::info("device", "iphone storage on detection",
                {{"udid", udid},
                 {"device_total", gb_text(total)},
                 {"device_free", gb_text(free)},
                 {"device_used", gb_text(used)}});

  BackupRootFn root_fn;
  {
    std::lock_guard lock(core.root_mu);
    root_fn = core.backup_root;
  }
  if (!root_fn) return;
  auto root = root_fn();
  if (!root) {
    logging::warn("device", "backup dir unavailable for detection storage log",
                  {{"error", root.error().fmt()}});
    return;
  }
  auto space = disk_space_checked(*root);
  if (!space) {
    logging::warn("device", "host disk space probe failed on detection",
                  {{"backup_dir", *root}, {"error", space.error().fmt()}});
    return;
  }
  const std::uint64_t host_used =
      space->free_bytes > space->total_bytes ? 0 : space->total_bytes - space->free_bytes;
  logging::info("device", "host disk space on detection",
                {{"backup_dir", *root},
                 {"host_total", gb_text(space->total_bytes)},
                 {"host_free", gb_text(space->free_bytes)},
                 {"host_used", gb_text(host_used)}});
}
}  // namespace

Result<void> DeviceManager::start_backup(const std::string& udid, const std::string& root,
                                         bool full) {
  if (core_->stopping.is_cancelled()) return DeviceError::cancelled().to_app_error();
  std::unique_lock child_lock(core_->backup_child_mu);
  if (core_->backup_child) return DeviceError::backup_in_progress().to_app_error();
  {
    std::lock_guard cancel_lock(core_->backup_cancel_mu);
    if (core_->backup_cancel) return DeviceError::backup_in_progress().to_app_error();
  }
  std::error_code ec;
  const fs::path phone_dir = fs::path(root) / udid;
  const bool existed_before =
      fs::symlink_status(phone_dir, ec).type() != fs::file_type::not_found && !ec;

  // The sidecar writes the backup under this program's file-creation mask, which leaves
  // a folder it makes open to every user: the phone's folder is made private first.
  QM_TRY(prepare_phone_folder(root, udid));
  auto spawned = sidecar::spawn_backup(udid, root, full);
  if (!spawned) {
    // The folder made for a backup that never started is not left behind.
    if (!existed_before) fs::remove(phone_dir, ec);
    return spawned.error().to_app_error();
  }
  std::unique_ptr<platform::Child> child = std::move(spawned).value();

  RunnerArgs args;
  args.first_output = child->take_stdout();
  args.udid = udid;
  args.root = root;
  args.full = full;
  args.tail = std::make_shared<sidecar::StderrTail>();
  args.existed_before = existed_before;
  platform::UniqueFd err = child->take_stderr();

  // The child and its cancel handle are stored under the child's lock together, so a
  // "cancel_backup" never sees a running child without a handle to cancel.
  core_->backup_child = std::move(child);
  {
    std::lock_guard cancel_lock(core_->backup_cancel_mu);
    core_->backup_cancel = args.cancel;
  }
  child_lock.unlock();

  auto core = core_;
  auto tail = args.tail;
  const bool started = core_->spawn_task(
      "backup runner", [core, args = std::make_shared<RunnerArgs>(std::move(args))] {
        run_backup(core, std::move(*args));
      });
  if (!started) {
    // Shutting down: the child goes with its handle, and the slots are free again.
    std::unique_ptr<platform::Child> dropped;
    {
      std::lock_guard lock(core_->backup_child_mu);
      dropped = std::move(core_->backup_child);
    }
    std::lock_guard lock(core_->backup_cancel_mu);
    core_->backup_cancel.reset();
    return DeviceError::cancelled().to_app_error();
  }
  core_->drain_stderr(std::move(err), std::move(tail));
  return {};
}

DeviceResult<void> DeviceManager::cancel_backup() {
  std::lock_guard lock(core_->backup_cancel_mu);
  if (!core_->backup_cancel) return DeviceError::no_backup_in_progress();
  core_->backup_cancel->cancel();
  return {};
}

bool DeviceManager::backup_in_flight() const {
  {
    std::lock_guard lock(core_->backup_child_mu);
    if (core_->backup_child) return true;
  }
  std::lock_guard lock(core_->backup_cancel_mu);
  return core_->backup_cancel.has_value();
}

void DeviceManager::shutdown() {
  stop_polling();
  core_->stopping.cancel();
  {
    std::lock_guard lock(core_->backup_cancel_mu);
    if (core_->backup_cancel) core_->backup_cancel->cancel();
  }
  {
    std::lock_guard lock(core_->backup_child_mu);
    if (core_->backup_child) {
      const std::error_code ec = core_->backup_child->kill();
      if (!ec) {
        logging::info("lifecycle", "app exit: killed in-flight backup sidecar");
      } else {
        logging::debug(kManagerTarget,
                       "app exit: backup sidecar kill failed (likely already exited)",
                       {{"error", ec.message()}});
      }
      // The runner reaps it: it sees the cancellation and takes the child from its slot.
    }
  }
  core_->tasks.join_all();
}

bool DeviceManager::wait_idle(std::chrono::milliseconds timeout) const {
  return core_->tasks.wait_idle(timeout);
}

}  // namespace qm::device
