#include "parse/sms_anchor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "db/logged_rows.h"
#include "logging/log.h"
#include "parse/sms_statements.h"

namespace qm::parse {

namespace {
constexpr const char* kAnchorOp = "unknown";
constexpr const char* kModernMax = "SELECT COALESCE(MAX(ROWID), 0) FROM message";
constexpr const char* kLegacyMax = "SELECT COALESCE(MAX(ZROWID), 0) FROM ZMESSAGE";
}  // namespace

Result<std::int64_t> effective_forward_anchor_from_conn(db::Database& conn,
                                                        std::int64_t server_last_id) {
  auto probe = conn.prepare(sms_sql::kSchema);
  if (!probe) return probe.error().to_app_error(kAnchorOp, "anchor probe prepare");
  if (probe->bind_error())
    return probe->bind_error()->to_app_error(kAnchorOp, "anchor probe query");
  auto names =
      db::LoggedRows<std::string>::logged(*probe, "sms_parser::effective_forward_anchor probe",
                                          [](const db::Row& r) { return r.text(0); });
  const auto has = [&](const char* n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  const char* max_sql = has("message") ? kModernMax : has("ZMESSAGE") ? kLegacyMax : nullptr;
  if (max_sql == nullptr)
    return AppError::parse("effective_forward_anchor: no known message table");

  auto local_max = conn.query_i64(max_sql);
  if (!local_max) return local_max.error().to_app_error(kAnchorOp, "anchor MAX query");
  const std::int64_t local = local_max->value_or(0);
  if (local < server_last_id) {
    logging::warn(
        "im_diag",
        "iMessage forward sync: server checkpoint exceeds local max — likely a cross-device "
        "backup restore. Clamping anchor to 0 so this device's messages reach the server; "
        "server-side upsert-by-message_id absorbs any overlap.",
        {{"server_last_imsg_id", server_last_id}, {"local_max_rowid", local}});
    return std::int64_t{0};
  }
  return server_last_id;
}

}  // namespace qm::parse
