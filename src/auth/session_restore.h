#pragma once
// The start-up restore of the signed-in session from the keychain: the first step of
// the bootstrap task, before it publishes the bootstrap flag.
#include <chrono>

#include "auth/auth_coordinator.h"

namespace qm::auth {

enum class RestoreOutcome { Restored, NoSession, Failed };

// Loads the stored session on a pool thread; on success sets the log's user context
// and puts the session into `slot`. Logs the outcome. `now` decides whether the
// restored access token has already run out (for the log line only).
RestoreOutcome restore_session(SessionSlot& slot, std::chrono::system_clock::time_point now);

}  // namespace qm::auth
