#pragma once
// Which way a sync run goes: forward sends what is newer than the service's cursors,
// backfill sends older history.
#include <string_view>

#include "platform/json.h"

namespace qm::orchestrator {

enum class SyncMode { Forward, Backfill };

// The wire and run-record text: "forward" or "backfill".
std::string_view sync_mode_text(SyncMode mode);
// The variant name shown in the driver's timing lines: "Forward" or "Backfill".
std::string_view sync_mode_name(SyncMode mode);

// Reads the command argument "mode": exactly "forward" or "backfill"; anything else is
// an unknown variant (the message lists both texts) or an invalid type.
platform::JsonResult<SyncMode> sync_mode_from_json(const platform::Json& value);
platform::Json to_json(SyncMode mode);

}  // namespace qm::orchestrator
