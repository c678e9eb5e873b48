#pragma once
// The GUID ledger around an iMessage run's parse: open the signed-in user's ledger,
// forget it when the service holds nothing, drop what it shows as already uploaded
// (keeping messages that can now deliver more attachments), and prepare the rows the
// sync service writes once messages are stored.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "auth/auth_coordinator.h"
#include "error/app_error.h"
#include "parse/models.h"
#include "upload/im_checkpoint_store.h"

namespace qm::orchestrator {

inline constexpr const char* kSourceBackup = "backup";
inline constexpr const char* kSourceMac = "mac_messages";

struct LedgerFiltered {
  std::set<std::int64_t> refill_ids;    // ids (as the ledger holds them) of refills kept
  std::set<std::int64_t> mac_chat_ids;  // chat rows holding messages known from the Mac
};

// The user id of the session, or Auth "GUID ledger: no user_id in session".
Result<std::string> session_user_id(auth::SessionSlot& session);
Result<upload::GuidLedger> open_guid_ledger(auth::SessionSlot& session);
// Same, for a user id the caller already holds.
Result<upload::GuidLedger> open_guid_ledger_for(const std::string& user_id);
void clear_ledger_if_server_empty(const upload::GuidLedger& ledger, bool server_has_state);

// Up to this many rows of a user are read whole while the backup is being read.
inline constexpr std::uint64_t kLedgerPreloadMax = 250'000;

// The user's ledger, opened beside the parse, with all of the user's rows when there
// are at most kLedgerPreloadMax (none when more, or unreadable: the run then looks its
// guids up once it knows them).
struct LedgerPreload {
  Result<upload::GuidLedger> ledger;
  std::optional<upload::LedgerRows> rows;
};
LedgerPreload preload_guid_ledger(const std::optional<std::string>& user_id);

// The state `filter_by_ledger` reads and fills while one parse is filtered.
struct LedgerFilterState {
  const upload::LedgerRows* rows;                     // the lookup's answer
  const std::unordered_set<std::int64_t>* available;  // attachments that can go up now
  LedgerFiltered filtered;
  std::uint64_t skipped = 0;
};
// Keep (true) or drop one message; a kept refill has its id replaced by the ledger's.
bool filter_by_ledger(parse::MessageDto& m, LedgerFilterState& st);

// With `preloaded` (every row of the ledger's user, read earlier and unchanged since),
// the rows are taken from it instead of being looked up (it may lose rows on the way).
Result<LedgerFiltered> apply_guid_ledger(parse::ParseResult& r, const upload::GuidLedger& ledger,
                                         const char* source,
                                         const std::optional<std::set<std::string>>& server_chats,
                                         upload::LedgerRows* preloaded = nullptr);
void retain_referenced_attachments(parse::ParseResult& r);
// The parse's attachments that can go up now: a file was found, of a kind allowed.
std::unordered_set<std::int64_t> available_attachments(const parse::ParseResult& r);
upload::LedgerEntries ledger_entries(const parse::ParseResult& r, const char* source);

}  // namespace qm::orchestrator
