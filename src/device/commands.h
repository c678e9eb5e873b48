#pragma once
// The bodies of the phone commands. Each checks its arguments, calls one service and
// answers JSON or an AppError; the dispatcher decodes the arguments and encodes the
// answer. The settings-backed commands ("get_backup_dir", "set_backup_dir") live in
// backup_dir_commands.h.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device/device_manager.h"
#include "error/app_error.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace qm::device {

// 1 to 64 bytes, no leading "-", only hexadecimal digits and "-".
Result<void> validate_udid(std::string_view udid);

namespace commands {

using platform::CancellationToken;
using platform::Json;

// The bodies that wait for the sidecar take the program's shutdown token: a cancelled
// token kills the sidecar and answers the Device error "cancelled".

// "check_env": the sidecar's environment findings.
Result<Json> check_env(const DeviceManager& mgr, const CancellationToken& cancel = {});
// "start_device_polling" / "stop_device_polling": null.
Result<Json> start_device_polling(DeviceManager& mgr);
Result<Json> stop_device_polling(DeviceManager& mgr);
// "pair_device" {udid}: the bare `paired` boolean.
Result<Json> pair_device(const DeviceManager& mgr, const std::string& udid,
                         const CancellationToken& cancel = {});
// "validate_pair" {udid}: {valid, reason}.
Result<Json> validate_pair(const DeviceManager& mgr, const std::string& udid,
                           const CancellationToken& cancel = {});
// "disable_encryption" {udid, password}: null. The password goes to the sidecar's
// standard input only.
Result<Json> disable_encryption(const DeviceManager& mgr, const std::string& udid,
                                const std::string& password, const CancellationToken& cancel = {});
// "install_apple_devices" / "start_apple_devices": always the fixed Device error.
Result<Json> install_apple_devices();
Result<Json> start_apple_devices();

// "start_backup" {udid, full}: null once the child runs. The root comes from the
// manager's backup-root source (the settings service).
Result<Json> start_backup(DeviceManager& mgr, const std::string& udid, bool full);
// "cancel_backup": null, or "no backup in progress".
Result<Json> cancel_backup(DeviceManager& mgr);

// "check_disk_space" {path}: {freeBytes, totalBytes}.
Result<Json> check_disk_space(const std::string& path);
// Called with a folder known to be a phone backup just before it is removed, so the
// caller can forget what it keeps for that folder (the retry rows).
using BackupForgetter = std::function<void(const std::filesystem::path&)>;
// "delete_backup" {backupPath}: null. Checks the folder is a phone backup, lets `forget`
// clean up after it, then removes it and its set-aside copies.
Result<Json> delete_backup(const std::string& backup_path, const BackupForgetter& forget = {});
// Removes the phone's folder and its set-aside copies.
Result<void> remove_backup(const std::filesystem::path& backup_path);
// "clean_encrypted_backup" {udid}: null. Moves the phone's folder aside under a free
// ".discarded-<UTC time>" name.
Result<Json> clean_encrypted_backup(const DeviceManager& mgr, const std::string& udid,
                                    const platform::Clock& clock = *platform::system_clock());

// The check of a chosen backup root; gives the path unchanged.
Result<std::string> validate_backup_dir(const std::string& path);

// "<udid>.discarded-<%Y%m%dT%H%M%SZ>".
std::string discarded_name(const std::string& udid, std::chrono::system_clock::time_point now);

}  // namespace commands
}  // namespace qm::device
