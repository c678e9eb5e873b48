#include "device/models.h"

#include <fmt/format.h>

#include <cmath>

namespace qm::device {

using namespace platform;

namespace {

Json opt_text(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json finite_or_null(double v) {
  return std::isfinite(v) ? Json(v) : Json(nullptr);
}

}  // namespace

// ---- DeviceRecord

JsonResult<DeviceRecord> DeviceRecord::from_json(const Json& j) {
  QM_TRY(expect_object(j, "DeviceRecord"));
  DeviceRecord r;
  r.udid = QM_TRY(require_string(j, "udid"));
  r.name = QM_TRY(require_string(j, "name"));
  r.ios = QM_TRY(require_string(j, "ios"));
  r.product_type = QM_TRY(require_string(j, "productType"));
  r.build_version = QM_TRY(optional_string(j, "buildVersion"));
  r.serial_number = QM_TRY(optional_string(j, "serialNumber"));
  r.will_encrypt = QM_TRY(require_bool(j, "willEncrypt"));
  r.paired = QM_TRY(require_bool(j, "paired"));
  r.device_free_bytes = QM_TRY(optional_int<std::uint64_t>(j, "deviceFreeBytes"));
  r.device_total_bytes = QM_TRY(optional_int<std::uint64_t>(j, "deviceTotalBytes"));
  r.device_restore_available_bytes =
      QM_TRY(optional_int<std::uint64_t>(j, "deviceRestoreAvailableBytes"));
  return r;
}

Json DeviceRecord::to_json() const {
  Json j = Json::object();
  j["udid"] = udid;
  j["name"] = name;
  j["ios"] = ios;
  j["productType"] = product_type;
  j["buildVersion"] = opt_text(build_version);
  j["serialNumber"] = opt_text(serial_number);
  j["willEncrypt"] = will_encrypt;
  j["paired"] = paired;
  j["deviceFreeBytes"] = opt_u64(device_free_bytes);
  j["deviceTotalBytes"] = opt_u64(device_total_bytes);
  j["deviceRestoreAvailableBytes"] = opt_u64(device_restore_available_bytes);
  return j;
}

// ---- DeviceState / DeviceStatus

const char* device_state_name(DeviceState s) {
  switch (s) {
    case DeviceState::Disconnected:
      return "disconnected";
    case DeviceState::DriversNotInstalled:
      return "drivers_not_installed";
    case DeviceState::MultipleDevices:
      return "multiple_devices";
    case DeviceState::Detecting:
      return "detecting";
    case DeviceState::NeedsPairing:
      return "needs_pairing";
    case DeviceState::Locked:
      return "locked";
    case DeviceState::Ready:
      return "ready";
  }
  return "disconnected";
}

Json DeviceStatus::to_json() const {
  Json j = Json::object();
  j["state"] = device_state_name(state);
  j["device"] = device ? device->to_json() : Json(nullptr);
  j["errorCode"] = opt_text(error_code);
  j["errorDetail"] = opt_text(error_detail);
  return j;
}

// ---- Sidecar answers

JsonResult<CheckEnvResult> CheckEnvResult::from_json(const Json& j) {
  QM_TRY(expect_object(j, "CheckEnvResult"));
  CheckEnvResult r;
  r.platform = QM_TRY(require_string(j, "platform"));
  r.apple_driver_installed = QM_TRY(require_bool(j, "appleDriverInstalled"));
  r.usbmuxd_reachable = QM_TRY(require_bool(j, "usbmuxdReachable"));
  r.sidecar_version = QM_TRY(require_string(j, "sidecarVersion"));
  r.pymobiledevice3_version = QM_TRY(require_string(j, "pymobiledevice3Version"));
  return r;
}

Json CheckEnvResult::to_json() const {
  Json j = Json::object();
  j["platform"] = platform;
  j["appleDriverInstalled"] = apple_driver_installed;
  j["usbmuxdReachable"] = usbmuxd_reachable;
  j["sidecarVersion"] = sidecar_version;
  j["pymobiledevice3Version"] = pymobiledevice3_version;
  return j;
}

JsonResult<ListResult> ListResult::from_json(const Json& j) {
  QM_TRY(expect_object(j, "ListResult"));
  const Json* arr = QM_TRY(require_array(j, "udids"));
  ListResult r;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    r.udids.push_back(QM_TRY(json_as_string((*arr)[i], "udids")));
  }
  return r;
}

JsonResult<PairResult> PairResult::from_json(const Json& j) {
  QM_TRY(expect_object(j, "PairResult"));
  PairResult r;
  r.paired = QM_TRY(require_bool(j, "paired"));
  return r;
}

JsonResult<ValidatePairResult> ValidatePairResult::from_json(const Json& j) {
  QM_TRY(expect_object(j, "ValidatePairResult"));
  ValidatePairResult r;
  r.valid = QM_TRY(require_bool(j, "valid"));
  r.reason = QM_TRY(optional_string(j, "reason"));
  return r;
}

Json ValidatePairResult::to_json() const {
  Json j = Json::object();
  j["valid"] = valid;
  j["reason"] = opt_text(reason);
  return j;
}

Json DiskSpaceResult::to_json() const {
  Json j = Json::object();
  j["freeBytes"] = free_bytes;
  j["totalBytes"] = total_bytes;
  return j;
}

// ---- Backup

const char* backup_mode_name(BackupMode m) {
  return m == BackupMode::Full ? "full" : "incremental";
}

const char* backup_phase_name(BackupPhase p) {
  switch (p) {
    case BackupPhase::Starting:
      return "starting";
    case BackupPhase::InProgress:
      return "in_progress";
    case BackupPhase::Complete:
      return "complete";
    case BackupPhase::Cancelled:
      return "cancelled";
  }
  return "starting";
}

JsonResult<BackupEvent> BackupEvent::from_json(const Json& j) {
  QM_TRY(expect_object(j, "BackupEvent"));
  const std::size_t tag =
      QM_TRY(require_enum(j, "event", {"started", "progress", "complete", "cancelled"}));
  BackupEvent e;
  switch (tag) {
    case 0:
      e.kind = Kind::Started;
      e.udid = QM_TRY(require_string(j, "udid"));
      e.mode = QM_TRY(require_enum(j, "mode", {"full", "incremental"})) == 0
                   ? BackupMode::Full
                   : BackupMode::Incremental;
      break;
    case 1:
      e.kind = Kind::Progress;
      e.percent = QM_TRY(require_int<std::uint8_t>(j, "percent"));
      break;
    case 2:
      e.kind = Kind::Complete;
      e.backup_path = QM_TRY(require_string(j, "backupPath"));
      e.duration_sec = QM_TRY(require_number(j, "durationSec"));
      break;
    default:
      e.kind = Kind::Cancelled;
      break;
  }
  return e;
}

const char* BackupEvent::type_name() const {
  switch (kind) {
    case Kind::Started:
      return "started";
    case Kind::Progress:
      return "progress";
    case Kind::Complete:
      return "complete";
    case Kind::Cancelled:
      return "cancelled";
  }
  return "started";
}

std::string BackupEvent::diagnostic() const {
  switch (kind) {
    case Kind::Started:
      return fmt::format("Started {{ udid: \"{}\", mode: {} }}", udid,
                         mode == BackupMode::Full ? "Full" : "Incremental");
    case Kind::Progress:
      return fmt::format("Progress {{ percent: {} }}", percent);
    case Kind::Complete:
      return fmt::format("Complete {{ backup_path: \"{}\", duration_sec: {} }}", backup_path,
                         duration_sec);
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "";
}

Json BackupProgressEvent::to_json() const {
  Json j = Json::object();
  j["phase"] = backup_phase_name(phase);
  j["percent"] = percent;
  j["mode"] = mode ? Json(backup_mode_name(*mode)) : Json(nullptr);
  return j;
}

Json BackupReconnectingEvent::to_json() const {
  Json j = Json::object();
  j["attempt"] = attempt;
  j["maxAttempts"] = max_attempts;
  j["errorCode"] = error_code;
  return j;
}

Json BackupCompleteEvent::to_json() const {
  Json j = Json::object();
  j["backupPath"] = backup_path;
  j["durationSec"] = finite_or_null(duration_sec);
  j["udid"] = udid;
  return j;
}

Json BackupErrorEvent::to_json() const {
  Json j = Json::object();
  j["errorCode"] = error_code;
  j["detail"] = detail;
  j["isRetryable"] = is_retryable;
  return j;
}

// ---- DeviceError

DeviceError DeviceError::spawn_failed(std::error_code ec) {
  DeviceError e(Kind::SpawnFailed);
  e.io_ = ec;
  return e;
}

DeviceError DeviceError::exited(int status, std::string stderr_text) {
  DeviceError e(Kind::Exited);
  e.status_ = status;
  e.detail_ = std::move(stderr_text);
  return e;
}

DeviceError DeviceError::json_parse(std::string message) {
  DeviceError e(Kind::JsonParse);
  e.detail_ = std::move(message);
  return e;
}

DeviceError DeviceError::reported(std::string code, std::string detail) {
  DeviceError e(Kind::Reported);
  e.code_ = std::move(code);
  e.detail_ = std::move(detail);
  return e;
}

std::string DeviceError::fmt() const {
  switch (kind_) {
    case Kind::SpawnFailed:
      return "sidecar process spawn failed: " + io_.message();
    case Kind::Exited:
      return "sidecar exited with status " + std::to_string(status_) + ": " + detail_;
    case Kind::JsonParse:
      return "sidecar JSON parse failed: " + detail_;
    case Kind::Reported:
      return "sidecar reported error [" + code_ + "]: " + detail_;
    case Kind::Cancelled:
      return "operation cancelled";
    case Kind::BackupInProgress:
      return "backup already in progress";
    case Kind::NoBackupInProgress:
      return "no backup in progress";
    case Kind::NotFound:
      return "sidecar binary not found at expected path";
  }
  return "";
}

AppError DeviceError::to_app_error() const {
  return AppError::device(error::code::kDeviceSidecar, fmt());
}

bool is_retryable(std::string_view code) {
  static constexpr std::string_view kRetryable[] = {"DiskFull",
                                                    "DeviceLocked",
                                                    "BackupFailed",
                                                    "DeviceStorageFull",
                                                    "TrustRequiredOrDenied",
                                                    "LockdowndConnectFailed",
                                                    "PairingInvalidOrMissing",
                                                    "DeviceDisconnectedOrTimeout",
                                                    "BackupProtocolExchangeFailed"};
  for (auto c : kRetryable)
    if (c == code) return true;
  return false;
}

}  // namespace qm::device
