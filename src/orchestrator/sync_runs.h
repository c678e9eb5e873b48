#pragma once
// The three iMessage runs the sync driver calls: forward and backfill over a phone
// backup, and the Mac's own Messages store (the same in both modes). Each answers the
// source's result or the error that ended it: Cancelled when it stopped for the token,
// Network "net.lost" when the connection was lost, otherwise the failed step's error.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/models.h"
#include "error/app_error.h"
#include "orchestrator/models.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/event_sink.h"
#include "platform/time.h"
#include "state/app_state.h"
#include "upload/run_tally.h"
#include "upload/sync_service.h"
#include "upload/sync_state.h"
#include "upload/token_source.h"

namespace qm::orchestrator {

// The account a sync run belongs to, taken once at its start: its id, and a token
// source held to it, which answers no token once another account (or none) is signed
// in. Every request, store row and ledger row of the run is this account's.
struct RunUser {
  std::string id;
  std::shared_ptr<upload::TokenSource> tokens;
};

// The signed-in session's user id (none when signed out, or before a fresh sign-in's
// profile named it).
std::optional<std::string> signed_in_user(const state::AppState& st);
// `id` with a token source held to it over the state's accounts service and session.
RunUser bind_run_user(const state::AppState& st, std::string id);
// True while the state's session is `user`'s.
bool still_signed_in(const state::AppState& st, const RunUser& user);
// What a source ends with once the run's account is no longer the one signed in: the
// error of a run that starts while nobody is signed in.
AppError signed_out_error();

// What one run gets from the driver. Borrowed for the run's duration.
struct RunContext {
  std::shared_ptr<platform::EventSink> events;         // "sync-progress", "sync-retry", ...
  std::shared_ptr<state::AppState> state;              // accounts, HTTP client, settings
  RunUser user;                                        // the account the run works for
  const auth::UserProfileResponse* profile = nullptr;  // the account's, fetched at the start
  std::optional<std::vector<std::string>> chat_ids;    // "imessageChatIds"; absent: every chat
  std::optional<platform::UtcTime> window_start;       // parsed "fromDate" (forward and Mac runs)
  std::optional<platform::UtcTime> window_end;         // parsed "toDate" (forward and Mac runs)
  // Whether this sync runs the phone's iMessage source and the Mac's store: a run of one
  // knows the person syncs the other.
  bool phone_selected = false;
  bool mac_selected = false;
  // The phone backup the sync was asked for ("mac://messages" when the Mac's store alone).
  std::string backup_path;
  platform::CancellationToken cancel;
  // What the service acknowledged during the run (none: not counted).
  std::shared_ptr<upload::RunTally> tally;
  // Time of the retries and of the retry drain; tests run them in virtual time.
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  std::shared_ptr<platform::Jitter> jitter = std::make_shared<platform::RandomJitter>();
  std::optional<upload::DrainTiming> drain_timing;
};

// Forward iMessage run over the phone backup at `backup_path`.
Result<SourceResult> run_imessage(const RunContext& ctx, const std::string& backup_path);
// Backfill iMessage run over the phone backup (the window of `ctx` is not used).
Result<SourceResult> run_imessage_backfill_inner(const RunContext& ctx,
                                                 const std::string& backup_path);
// The Mac's Messages store ("Library/Messages/chat.db" under the home folder).
Result<SourceResult> run_mac_messages(const RunContext& ctx);

using upload::resume_flag_or_set;

}  // namespace qm::orchestrator
