#pragma once
// The phone area's records and their JSON forms: what the sidecar answers, what goes
// to the interface as events and command results, and the area's error type.
//
// Reading is strict: a repeated key, a missing required key, a wrong type, an integer
// out of its range or an enumeration text outside its list rejects the whole record.
// Writing always gives every key, in the listed order, absent optionals as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/app_error.h"
#include "platform/expected.h"
#include "platform/json.h"

namespace qm::device {

using platform::Json;
using platform::JsonResult;

struct DeviceRecord {
  std::string udid;
  std::string name;
  std::string ios;
  std::string product_type;
  std::optional<std::string> build_version;
  std::optional<std::string> serial_number;
  bool will_encrypt = false;
  bool paired = false;
  std::optional<std::uint64_t> device_free_bytes;
  std::optional<std::uint64_t> device_total_bytes;
  std::optional<std::uint64_t> device_restore_available_bytes;

  static JsonResult<DeviceRecord> from_json(const Json& j);
  Json to_json() const;
  bool operator==(const DeviceRecord&) const = default;
};

enum class DeviceState {
  Disconnected,
  DriversNotInstalled,
  MultipleDevices,
  Detecting,
  NeedsPairing,
  Locked,
  Ready
};
const char* device_state_name(DeviceState s);

struct DeviceStatus {
  DeviceState state = DeviceState::Disconnected;
  std::optional<DeviceRecord> device;
  std::optional<std::string> error_code;
  std::optional<std::string> error_detail;

  Json to_json() const;
  bool operator==(const DeviceStatus&) const = default;
};

struct CheckEnvResult {
  std::string platform;
  bool apple_driver_installed = false;
  bool usbmuxd_reachable = false;
  std::string sidecar_version;
  std::string pymobiledevice3_version;

  static JsonResult<CheckEnvResult> from_json(const Json& j);
  Json to_json() const;
};

struct ListResult {
  std::vector<std::string> udids;
  static JsonResult<ListResult> from_json(const Json& j);
};

struct PairResult {
  bool paired = false;
  static JsonResult<PairResult> from_json(const Json& j);
};

struct ValidatePairResult {
  bool valid = false;
  std::optional<std::string> reason;
  static JsonResult<ValidatePairResult> from_json(const Json& j);
  Json to_json() const;
};

struct DiskSpaceResult {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  Json to_json() const;
};

enum class BackupMode { Full, Incremental };
const char* backup_mode_name(BackupMode m);  // "full", "incremental"

enum class BackupPhase { Starting, InProgress, Complete, Cancelled };
const char* backup_phase_name(BackupPhase p);

// One line of the backup child's event stream.
struct BackupEvent {
  enum class Kind { Started, Progress, Complete, Cancelled };
  Kind kind = Kind::Started;
  std::string udid;                    // Started
  BackupMode mode = BackupMode::Full;  // Started
  std::uint8_t percent = 0;            // Progress
  std::string backup_path;             // Complete
  double duration_sec = 0;             // Complete

  static JsonResult<BackupEvent> from_json(const Json& j);
  // "started", "progress", "complete", "cancelled".
  const char* type_name() const;
  // The plain-text form of debug lines, e.g. Started { udid: "x", mode: Full }.
  std::string diagnostic() const;
};

struct BackupProgressEvent {
  BackupPhase phase = BackupPhase::Starting;
  std::uint8_t percent = 0;
  std::optional<BackupMode> mode;
  Json to_json() const;
};

struct BackupReconnectingEvent {
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::string error_code;
  Json to_json() const;
};

struct BackupCompleteEvent {
  std::string backup_path;
  double duration_sec = 0;
  std::string udid;
  Json to_json() const;
};

struct BackupErrorEvent {
  std::string error_code;
  std::string detail;
  bool is_retryable = false;
  Json to_json() const;
};

inline constexpr const char* kEventDeviceStatus = "device-status";
inline constexpr const char* kEventBackupProgress = "backup-progress";
inline constexpr const char* kEventBackupReconnecting = "backup-reconnecting";
inline constexpr const char* kEventBackupComplete = "backup-complete";
inline constexpr const char* kEventBackupError = "backup-error";

// The phone area's error.
class DeviceError {
 public:
  enum class Kind {
    SpawnFailed,
    Exited,
    JsonParse,
    Reported,
    Cancelled,
    BackupInProgress,
    NoBackupInProgress,
    NotFound
  };

  static DeviceError spawn_failed(std::error_code ec);
  static DeviceError exited(int status, std::string stderr_text);
  static DeviceError json_parse(std::string message);
  static DeviceError reported(std::string code, std::string detail);
  static DeviceError cancelled() { return DeviceError(Kind::Cancelled); }
  static DeviceError backup_in_progress() { return DeviceError(Kind::BackupInProgress); }
  static DeviceError no_backup_in_progress() { return DeviceError(Kind::NoBackupInProgress); }
  static DeviceError not_found() { return DeviceError(Kind::NotFound); }

  Kind kind() const { return kind_; }
  // Reported: the code and detail. Exited: the status and standard-error text.
  const std::string& code() const { return code_; }
  const std::string& detail() const { return detail_; }
  int status() const { return status_; }
  const std::string& stderr_text() const { return detail_; }
  std::error_code io_error() const { return io_; }
  bool is_reported(std::string_view code) const { return kind_ == Kind::Reported && code_ == code; }

  // The display text.
  std::string fmt() const;
  // Device "device.sidecar" with the display text.
  AppError to_app_error() const;

 private:
  explicit DeviceError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string code_;
  std::string detail_;  // Reported: detail; Exited: stderr; JsonParse: message
  int status_ = 0;
  std::error_code io_;
};

template <class T>
using DeviceResult = platform::Expected<T, DeviceError>;

// True for exactly the sidecar codes after which trying again can help.
bool is_retryable(std::string_view code);

// The codes the program itself and the polling compare against.
namespace codes {
inline constexpr const char* kLockdowndConnectFailed = "LockdowndConnectFailed";
inline constexpr const char* kDeviceDisconnectedOrTimeout = "DeviceDisconnectedOrTimeout";
inline constexpr const char* kDeviceLocked = "DeviceLocked";
inline constexpr const char* kTrustRequiredOrDenied = "TrustRequiredOrDenied";
inline constexpr const char* kPairingInvalidOrMissing = "PairingInvalidOrMissing";
inline constexpr const char* kUsbMuxdUnavailable = "UsbMuxdUnavailable";
inline constexpr const char* kDiskFull = "DiskFull";
inline constexpr const char* kDeviceStorageFull = "DeviceStorageFull";
inline constexpr const char* kUnknown = "Unknown";
inline constexpr const char* kListFailed = "ListFailed";
inline constexpr const char* kInfoFailed = "InfoFailed";
inline constexpr const char* kCancelled = "Cancelled";
inline constexpr const char* kInternalError = "InternalError";
}  // namespace codes

}  // namespace qm::device
