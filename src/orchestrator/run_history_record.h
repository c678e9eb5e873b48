#pragma once
// One finished sync run as the outbox keeps it and the service receives it: camelCase
// JSON, members in a fixed order. The same text is the POST body and the outbox row.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace qm::orchestrator {

struct SyncRunRecord {
  std::string run_id;                    // "runId": random UUID v4, lower-case
  std::string started_at;                // "startedAt": UTC, whole seconds, "Z"
  std::string finished_at;               // "finishedAt": same form
  std::string mode;                      // "forward" or "backfill"
  std::optional<std::string> date_from;  // "dateFrom": always written, null when absent
  std::optional<std::string> date_to;    // "dateTo": the same
  // "sources": one object per attempted source, kept as JSON values of any kind.
  std::vector<platform::Json> sources;

  bool operator==(const SyncRunRecord&) const = default;
};

platform::Json to_json(const SyncRunRecord& r);
// Requires "runId", "startedAt", "finishedAt" and "mode" (texts); "dateFrom" and
// "dateTo" may be missing or null; a missing "sources" reads as []; other members are
// ignored.
platform::JsonResult<SyncRunRecord> sync_run_record_from_json(const platform::Json& value);
platform::JsonResult<SyncRunRecord> sync_run_record_from_text(std::string_view text);

}  // namespace qm::orchestrator
