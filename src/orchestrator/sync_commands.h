#pragma once
// The commands of a sync run and its history: "sync_all_sources" (one run at a time,
// cancellable, recorded in the outbox and pushed in the background), "cancel_sync" and
// "list_sync_runs".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/driver.h"
#include "orchestrator/run_history_record.h"
#include "orchestrator/run_history_service.h"
#include "platform/json.h"
#include "state/app_state.h"

namespace qm::orchestrator {

inline constexpr const char* kCommandsTarget = "orchestrator::commands";

// Runs one sync with `steps` and answers its summary; a call made while another run is
// in flight answers at once with four default results. Never fails.
SyncSummary sync_all_sources(const std::shared_ptr<platform::EventSink>& events,
                             const std::shared_ptr<state::AppState>& state,
                             const std::string& backup_path, const SyncSourceSelection& selection,
                             SyncMode mode, const SourceSteps& steps);

// True when it has just cancelled the token of a run in flight.
bool cancel_sync(state::AppState& state);

// The local calendar day of an RFC 3339 date-time as "<date>T00:00:00Z"; an upper bound
// (`is_end`) at exactly local midnight belongs to the day before. None when `value`
// does not parse.
std::optional<std::string> history_day(std::string_view value, bool is_end);

// What one run leaves for its record besides the summary.
struct RunFacts {
  std::string run_id;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point finished;
  SyncMode mode = SyncMode::Forward;
  std::optional<std::string> raw_from;  // the selection's "fromDate"
  std::string raw_to;                   // "toDate", else the start time
  std::optional<std::vector<std::string>> imessage_chat_ids;
  std::optional<std::vector<std::string>> whatsapp_chat_ids;
};

// The run's record, or none when no source was attempted.
std::optional<SyncRunRecord> build_run_record(const RunFacts& facts, const SyncSummary& summary);

// The run-history client of the program: the shared HTTP client, the API base URL, the
// accounts service and the session, stopped by the state's background cancellation.
RunHistoryService make_history_service(const state::AppState& state, RunHistoryStore store);

// At start-up: the records of runs whose program never saw them end (killed, out of
// disk) are kept as they were last written and sent like any other. The runs of
// another program going on at the same time on the same home are left to it.
void settle_interrupted_runs();

// In the background: sends the pending records of the account signed in now (after a
// sign-in, the runs it made before are sent as soon as it is known again).
void flush_signed_in_user_runs(const std::shared_ptr<state::AppState>& state);

// The user's latest runs, newest first: the service's copy merged with the outbox.
platform::Json list_sync_runs(const std::shared_ptr<state::AppState>& state,
                              std::optional<std::uint32_t> limit);

}  // namespace qm::orchestrator
