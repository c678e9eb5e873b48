#include "orchestrator/run_history_record.h"

namespace qm::orchestrator {

using platform::Json;

Json to_json(const SyncRunRecord& r) {
  Json j = Json::object();
  j["runId"] = r.run_id;
  j["startedAt"] = r.started_at;
  j["finishedAt"] = r.finished_at;
  j["mode"] = r.mode;
  j["dateFrom"] = r.date_from ? Json(*r.date_from) : Json(nullptr);
  j["dateTo"] = r.date_to ? Json(*r.date_to) : Json(nullptr);
  Json sources = Json::array();
  for (const Json& s : r.sources) sources.push_back(s);
  j["sources"] = std::move(sources);
  return j;
}

platform::JsonResult<SyncRunRecord> sync_run_record_from_json(const Json& value) {
  QM_TRY(platform::expect_object(value, "SyncRunRecord"));
  SyncRunRecord r;
  r.run_id = QM_TRY(platform::require_string(value, "runId"));
  r.started_at = QM_TRY(platform::require_string(value, "startedAt"));
  r.finished_at = QM_TRY(platform::require_string(value, "finishedAt"));
  r.mode = QM_TRY(platform::require_string(value, "mode"));
  r.date_from = QM_TRY(platform::optional_string(value, "dateFrom"));
  r.date_to = QM_TRY(platform::optional_string(value, "dateTo"));
  const Json* sources = QM_TRY(platform::optional_array(value, "sources"));
  if (sources != nullptr) r.sources.assign(sources->begin(), sources->end());
  return r;
}

platform::JsonResult<SyncRunRecord> sync_run_record_from_text(std::string_view text) {
  Json value = QM_TRY(platform::parse_json_strict(text));
  return sync_run_record_from_json(value);
}

}  // namespace qm::orchestrator
