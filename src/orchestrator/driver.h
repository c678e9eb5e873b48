#pragma once
// The sync driver: fetches the profile, runs the selected sources one after the other
// in their fixed order (iMessage from the phone backup, the Mac's Messages store,
// WhatsApp, photos), turns each run's outcome into the source's result, reports
// progress on "orchestrator-progress" and answers the summary. A failing source never
// stops the run; cancellation makes every later source skip. The run belongs to the
// account whose profile it read at its start: once another account (or none) is
// signed in, every later source ends with the signed-out error.
//
// The runs themselves come in a table of steps, one callable per run, so the driver is
// tested with steps of its own and the program passes the real ones.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/models.h"
#include "error/app_error.h"
#include "orchestrator/models.h"
#include "orchestrator/run_support.h"
#include "orchestrator/sync_mode.h"
#include "platform/cancel.h"
#include "platform/event_sink.h"
#include "platform/time.h"
#include "state/app_state.h"
#include "upload/run_tally.h"

namespace qm::orchestrator {

inline constexpr const char* kOrchestratorProgressEvent = "orchestrator-progress";

// What one source's run gets from the driver. Borrowed for the run's duration.
struct StepContext {
  std::shared_ptr<platform::EventSink> events;
  std::shared_ptr<state::AppState> state;
  RunUser user;  // the account the run works for
  std::string backup_path;
  const SyncSourceSelection* selection = nullptr;  // the chat and asset lists
  std::optional<platform::OffsetDateTime> from;    // parsed "fromDate"
  std::optional<platform::OffsetDateTime> to;      // parsed "toDate"
  const auth::UserProfileResponse* profile = nullptr;
  platform::CancellationToken cancel;
  // What the service acknowledged during this source's run, counted as it answers.
  std::shared_ptr<upload::RunTally> tally;
};

using SourceStep = std::function<Result<SourceResult>(const StepContext&)>;

// One step per run the driver may call. Cancelled when a run stopped for the token;
// Network "net.lost" when it gave up after losing the connection.
struct SourceSteps {
  SourceStep imessage;           // forward run over the phone backup
  SourceStep imessage_backfill;  // backfill run over the phone backup
  SourceStep mac_messages;       // both modes
  SourceStep whatsapp;
  SourceStep whatsapp_backfill;
  SourceStep gallery;  // both modes
};

// The error of a source whose run had not ended when the run was last seen: what the
// record of a run still going says, and what it keeps when the program never got to
// write the run's end (killed, or out of disk).
inline constexpr const char* kInterruptedText = "interrupted";

// What the driver tells its caller while a run goes on. `as_now` is the run as it would
// be recorded if it ended at that moment: the results of the sources that ended, and
// every other selected source "interrupted" with what the service acknowledged of it so
// far.
struct RunHooks {
  // Once the profile fetch has named the run's account (a fresh sign-in learns its id
  // there), before any source runs.
  std::function<void(const std::string& user_id, const SyncSummary& as_now)> on_start;
  // After every change: a source starting or ending, an acknowledgement of the service.
  // Called on the thread that made the change.
  std::function<void(const SyncSummary& as_now)> on_progress;
};

// Runs one sync. Never fails: every failure is inside the summary; a source that ended
// early (failed or cancelled) still counts what the service acknowledged of it.
SyncSummary sync_all(const std::shared_ptr<platform::EventSink>& events,
                     const std::shared_ptr<state::AppState>& state, const std::string& backup_path,
                     const SyncSourceSelection& selection, SyncMode mode,
                     const platform::CancellationToken& cancel, const SourceSteps& steps,
                     const RunHooks& hooks = {});

// The counts of a source that ended early: what the service acknowledged of it.
void set_acknowledged_counts(SourceResult& r, const upload::RunTally& tally);

// "network" for a transport failure or a lost connection, "server" for a 5xx; none
// for anything else (also a 403).
std::optional<SourceFailureKind> source_failure_kind(const AppError& e);

// Whether a failed profile fetch is the account's fault (a 4xx-class answer) rather
// than a transient one. 408 and 429 are transient.
bool is_4xx_class(const auth::AuthError& e);

// An RFC 3339 bound, or none (with a warning naming `field` when it does not parse).
std::optional<platform::OffsetDateTime> parse_wire_date(std::string_view field,
                                                        const std::optional<std::string>& value);

// Marks every selected source attempted and failed with `message` and `kind`.
void fail_selected_sources(SyncSummary& summary, const SyncSourceSelection& selection,
                           const std::string& message, std::optional<SourceFailureKind> kind);

// The one INFO line per finished source (target "sync_summary").
void log_sync_summary(std::string_view source, std::string_view mode, const SourceResult& r);

// The INFO line of the server's completion flag read before a source runs.
void log_sync_complete_read_before(std::string_view source, std::optional<bool> flag);

// The server's completion flag of "imessages" or "whatsapp" in the profile.
std::optional<bool> server_sync_complete(const auth::UserProfileResponse& profile,
                                         std::string_view source_name);

// The error of a phone-backup source whose backup folder (its "Manifest.db") is gone:
// the person is told the backup is missing and is offered a new one, not a retry.
inline constexpr const char* kBackupMissingText =
    "The backup of this iPhone is no longer on this computer.";

// The gallery result's error when the service declined photo upload for the account.
inline constexpr const char* kGallery403Text =
    "The service declined gallery sync for this account (HTTP 403).";

}  // namespace qm::orchestrator
