#pragma once
// The two iMessage sources of an account, the phone's backups and the Mac's own store,
// and what a run of one may say of the other's messages. Closing a chat's window tells
// the service it holds every message of that chat inside it that any source the person
// syncs could hold; a run reads only its own source. So each run that read its whole
// source records what that read showed held (its coverage), and a run closes a window
// only inside the other source's recorded coverage, where that coverage left none of the
// chat's messages unsent. A message is skipped because the service holds it only where
// the ledger shows that very message held; a store of the other source that left without
// an answer may hold it, so such a message is neither sent again nor called held.
#include <optional>
#include <string>
#include <unordered_set>

#include "orchestrator/sync_runs.h"
#include "parse/models.h"
#include "platform/time.h"
#include "upload/im_checkpoint_store.h"
#include "upload/sync_state.h"

namespace qm::orchestrator {

// What a run knows of the account's other iMessage source.
struct OtherSource {
  std::string name;  // its ledger source: "backup" or "mac_messages"
  // On this computer now: a phone backup in the backup folder or the one the sync was
  // asked for, the Mac's store in the home.
  bool present = false;
  // The person syncs it: selected now, on this computer, or shown by the ledger or the
  // service to have sent messages of the account.
  bool synced = false;
  // Its last whole read's, while that read still describes the source: a phone's stops
  // counting once a backup present is not the one read.
  std::optional<upload::SourceCoverage> coverage;
};

// `other` ("backup" or "mac_messages") as the ledger (when the run has one), the run's
// selection, what lies on this computer and the account's profile know it.
OtherSource other_source(const RunContext& ctx, const upload::GuidLedger* ledger,
                         const std::string& other);

// Narrows what `unheld` shows held to what `other` is shown to hold: nothing when it is
// synced and recorded no coverage; its coverage's window, less the chats' messages it
// left unsent, when it recorded one; unchanged when the person does not sync it.
void limit_to_other(const OtherSource& other, upload::UnheldMessages& unheld);

// True when the run reads its whole source: every chat, from the earliest start, without
// a window end.
bool reads_whole_source(const RunContext& ctx, platform::UtcTime start);

// Records what the run's whole read of `source` over [from, to) showed: the messages
// `own` noted are those it left unsent without being shown held (when `own` holds nothing,
// a coverage that shows nothing held); `read_of` names the phone backup read (none for the
// Mac's store). A failure is logged.
void record_coverage(const upload::GuidLedger& ledger, const std::string& source,
                     platform::UtcTime from, platform::UtcTime to,
                     const upload::UnheldMessages& own,
                     std::optional<std::string> read_of = std::nullopt);

// The guids of the other source's stores that left without an answer, not since shown
// held, while that source is on this computer, whose next run sends them again and so
// settles them. Once it is not (the phone's backups deleted, no Messages store in the
// home), nothing would ever settle them, and none is left waiting. Empty, logged, when
// they cannot be read.
std::unordered_set<std::string> unanswered_stores(const upload::GuidLedger& ledger,
                                                  const OtherSource& other);

// Drops the messages whose guid is in `in_flight` and notes each in `unheld` under its
// conversation's key: the service may hold it under the other source's id, or may not.
// Attachments no kept message references go with them. Answers how many messages with
// something to send it left for the other source.
std::uint64_t skip_unanswered(parse::ParseResult& r,
                              const std::unordered_set<std::string>& in_flight,
                              upload::UnheldMessages& unheld);

// Whether this machine's ledger knows anything of the account: rows of either source, a
// Mac cursor, a recorded coverage, a store noted in flight. With none (a cache made
// afresh after the service already held the account's messages) nothing local can show
// a message held.
bool ledger_knows_account(const upload::GuidLedger& ledger);

}  // namespace qm::orchestrator
