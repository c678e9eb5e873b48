#pragma once
// The source page's two counting commands: how many messages and media items of a
// backup's iMessage and WhatsApp databases a sync would consider and how many are new
// ("count_backup_messages"), and the new content of every source, photos included
// ("count_new_content"). Concurrent requests for the same backup and account share one
// computation.
#include <optional>
#include <string>

#include "error/app_error.h"
#include "picker/cutoffs.h"
#include "platform/json.h"
#include "state/app_state.h"

namespace qm::picker {

// The flight key: the account and the "backupPath" exactly as sent, so one account's
// cursors and ledger never answer another's request.
std::string count_flight_key(const std::optional<std::string>& user_id,
                             const std::string& backup_path);

// {"imessage": SourceCounts|null, "whatsapp": SourceCounts|null, "tooOld": {source:
// refusal}}: a store too old to read counts as none and says why.
Result<platform::Json> count_backup_messages(state::AppState& st, const std::string& backup_path,
                                             const LedgerClear& clear);
Result<platform::Json> count_backup_messages_inner(state::AppState& st,
                                                   const std::string& backup_path,
                                                   const std::optional<std::string>& user_id,
                                                   const LedgerClear& clear);

// {"imessageMessages", "imessageMedia", "whatsappMessages", "whatsappMedia", "photos"}.
Result<platform::Json> count_new_content(state::AppState& st, const std::string& backup_path,
                                         const LedgerClear& clear);
Result<platform::Json> count_new_content_inner(state::AppState& st, const std::string& backup_path,
                                               const std::optional<std::string>& user_id,
                                               const LedgerClear& clear);

}  // namespace qm::picker
