#include "error/app_error.h"

#include "error/network.h"
#include "platform/files.h"

namespace qm::error {

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Auth:
      return "Auth";
    case Kind::Network:
      return "Network";
    case Kind::Device:
      return "Device";
    case Kind::Parse:
      return "Parse";
    case Kind::Database:
      return "Database";
    case Kind::Io:
      return "Io";
    case Kind::Internal:
      return "Internal";
    case Kind::Other:
      return "Other";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "Internal";
}

AppError AppError::auth(const char* c, std::string m) {
  return {Kind::Auth, c, std::move(m)};
}

AppError AppError::network(const char* c, std::string m, std::optional<std::uint16_t> status,
                           const char* endpoint) {
  AppError e{Kind::Network, c, std::move(m)};
  e.status_ = status;
  e.endpoint_ = endpoint;
  return e;
}

AppError AppError::device(const char* c, std::string m) {
  return {Kind::Device, c, std::move(m)};
}
AppError AppError::parse(std::string m, const char* c) {
  return {Kind::Parse, c, std::move(m)};
}

AppError AppError::database(const char* operation, std::string m, const char* c) {
  AppError e{Kind::Database, c, std::move(m)};
  e.operation_ = operation;
  return e;
}

AppError AppError::io(const char* c, std::string m) {
  return {Kind::Io, c, std::move(m)};
}
AppError AppError::internal(std::string m, const char* c) {
  return {Kind::Internal, c, std::move(m)};
}
AppError AppError::other(std::string m, const char* c) {
  return {Kind::Other, c, std::move(m)};
}
AppError AppError::cancelled(std::string m) {
  return {Kind::Cancelled, nullptr, std::move(m)};
}

bool is_disk_full(std::error_code ec) {
  return platform::is_out_of_space(ec);
}

AppError AppError::io_ctx(const char* context, std::error_code ec) {
  if (is_disk_full(ec)) {
    return io(
        code::kIoDiskFull,
        std::string("This computer ran out of free disk space (") + context +
            ").                      Free up space, then sync again \u2014 nothing was lost.");
  }
  return io(code::kIoUnspecified, std::string(context) + ": " + ec.message());
}

AppError AppError::from_io(std::error_code ec) {
  if (is_disk_full(ec)) return io_ctx("writing a file", ec);
  return io(code::kIoUnspecified, ec.message());
}

AppError AppError::from_http_error(std::string_view context, const platform::HttpFailure& f) {
  std::string text = friendly_network_error(context, f);
  return network(http_code_for(f), std::move(text), f.status, nullptr);
}

std::string AppError::fmt() const {
  if (kind_ == Kind::Cancelled) return "cancelled: " + message_;
  return message_;
}

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind_name(kind_);
  if (kind_ != Kind::Cancelled) j["code"] = code();
  if (kind_ == Kind::Database) j["operation"] = operation_ ? operation_ : "unknown";
  if (kind_ == Kind::Network) {
    if (status_) j["status"] = *status_;
    if (endpoint_) j["endpoint"] = endpoint_;
  }
  j["message"] = message_;
  return j;
}

bool AppError::is_transport_error() const {
  if (kind_ != Kind::Network || status_) return false;
  std::string_view c = code();
  return c == code::kNetTimeout || c == code::kNetConnect || c == code::kNetDns ||
         c == code::kNetConnectionDropped;
}

}  // namespace qm::error
