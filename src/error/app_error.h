#pragma once
// AppError: the one error value of the program, sent to the interface as JSON.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "platform/expected.h"
#include "platform/http_failure.h"

namespace qm::error {

enum class Kind { Auth, Network, Device, Parse, Database, Io, Internal, Other, Cancelled };

const char* kind_name(Kind k);

// The error codes. Codes are static text; an AppError only ever points at one of these.
namespace code {
inline constexpr const char* kAuthInvalidCredentials = "auth.invalid_credentials";
inline constexpr const char* kAuthNoSession = "auth.no_session";
inline constexpr const char* kAuthUserNotFound = "auth.user_not_found";
inline constexpr const char* kAuthSessionExpired = "auth.session_expired";
inline constexpr const char* kAuthUnspecified = "auth.unspecified";
inline constexpr const char* kNetTimeout = "net.timeout";
inline constexpr const char* kNetConnect = "net.connect";
inline constexpr const char* kNetDns = "net.dns";
inline constexpr const char* kNetConnectionDropped = "net.connection_dropped";
inline constexpr const char* kNetHttp401 = "net.http_401";
inline constexpr const char* kNetHttp403 = "net.http_403";
inline constexpr const char* kNetHttp404 = "net.http_404";
inline constexpr const char* kNetHttp4xx = "net.http_4xx";
inline constexpr const char* kNetHttp5xx = "net.http_5xx";
inline constexpr const char* kNetBodyDecode = "net.body_decode";
inline constexpr const char* kNetLost = "net.lost";
inline constexpr const char* kNetUnspecified = "net.unspecified";
inline constexpr const char* kIoDiskFull = "io.disk_full";
inline constexpr const char* kIoUnspecified = "io.unspecified";
inline constexpr const char* kDbUnspecified = "db.unspecified";
inline constexpr const char* kDeviceSidecar = "device.sidecar";
inline constexpr const char* kDeviceUnspecified = "device.unspecified";
inline constexpr const char* kParseUnspecified = "parse.unspecified";
inline constexpr const char* kOtherUnspecified = "other.unspecified";
inline constexpr const char* kInternalUnspecified = "internal.unspecified";
}  // namespace code

class AppError {
 public:
  static AppError auth(const char* code, std::string message);
  static AppError network(const char* code, std::string message,
                          std::optional<std::uint16_t> status = std::nullopt,
                          const char* endpoint = nullptr);
  static AppError device(const char* code, std::string message);
  static AppError parse(std::string message, const char* code = code::kParseUnspecified);
  static AppError database(const char* operation, std::string message,
                           const char* code = code::kDbUnspecified);
  static AppError io(const char* code, std::string message);
  static AppError internal(std::string message, const char* code = code::kInternalUnspecified);
  static AppError other(std::string message, const char* code = code::kOtherUnspecified);
  static AppError cancelled(std::string message);

  // An I/O failure passed straight up: a full disk names "writing a file", anything
  // else carries the system's text alone.
  static AppError from_io(std::error_code ec);
  // An I/O failure with what the caller was doing.
  static AppError io_ctx(const char* context, std::error_code ec);
  // A failed HTTP exchange; logs it once (target "net").
  static AppError from_http_error(std::string_view context, const platform::HttpFailure& f);

  Kind kind() const { return kind_; }
  // Empty for Cancelled.
  const char* code() const { return code_ ? code_ : ""; }
  const std::string& message() const { return message_; }
  const char* operation() const { return operation_; }
  std::optional<std::uint16_t> status() const { return status_; }
  const char* endpoint() const { return endpoint_; }

  // The display text: "cancelled: " + message for Cancelled, else the message.
  std::string fmt() const;
  AppError clone() const { return *this; }
  nlohmann::ordered_json to_json() const;

  // A Network error without status whose code is one of timeout, connect, dns,
  // connection_dropped: the connection itself is gone.
  bool is_transport_error() const;

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind k, const char* code, std::string message)
      : kind_(k), code_(code), message_(std::move(message)) {}
  Kind kind_;
  const char* code_;
  std::string message_;
  const char* operation_ = nullptr;
  std::optional<std::uint16_t> status_;
  const char* endpoint_ = nullptr;
};

// The full-disk rule: on Linux only ENOSPC means a full disk, whether it comes in the
// system category (OS calls) or the generic one (std::filesystem, std::errc).
bool is_disk_full(std::error_code ec);

}  // namespace qm::error

namespace qm {
using error::AppError;
template <class T>
using Result = platform::Expected<T, error::AppError>;
}  // namespace qm
