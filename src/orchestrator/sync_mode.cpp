#include "orchestrator/sync_mode.h"

namespace qm::orchestrator {

std::string_view sync_mode_text(SyncMode mode) {
  return mode == SyncMode::Forward ? "forward" : "backfill";
}

std::string_view sync_mode_name(SyncMode mode) {
  return mode == SyncMode::Forward ? "Forward" : "Backfill";
}

platform::JsonResult<SyncMode> sync_mode_from_json(const platform::Json& value) {
  const std::size_t index = QM_TRY(platform::json_as_enum(value, "mode", {"forward", "backfill"}));
  return index == 0 ? SyncMode::Forward : SyncMode::Backfill;
}

platform::Json to_json(SyncMode mode) {
  return std::string(sync_mode_text(mode));
}

}  // namespace qm::orchestrator
