#pragma once
// What the service already holds of every chat, as the counting commands measure
// "new" against it: per iMessage chat the last uploaded row id, per WhatsApp chat the
// moment up to which it is synced.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::state {
class AppState;
}
namespace qm::upload {
class GuidLedger;
}

namespace qm::picker {

// (chat identifier, last uploaded row id) in the service's order; a chat may repeat.
using ImessageCutoffs = std::vector<std::pair<std::string, std::int64_t>>;
// Chat JID -> whole seconds since 2001-01-01T00:00:00Z.
using WhatsappCutoffs = std::map<std::string, std::int64_t>;

struct ChatCutoffs {
  ImessageCutoffs imessage;
  WhatsappCutoffs whatsapp;
};

// Forgets the user's uploaded GUIDs when the service holds no iMessage state at all
// (`server_has_state` false); the sync layer owns that rule.
using LedgerClear = std::function<void(const upload::GuidLedger&, bool server_has_state)>;

// Both sync states, fetched side by side. Never fails: a source whose state cannot be
// fetched has no cutoffs, so every chat of it counts as never synced. With a ledger,
// `clear` is told whether the service holds any iMessage state.
ChatCutoffs fetch_chat_cutoffs(state::AppState& st, const upload::GuidLedger* ledger,
                               const LedgerClear& clear);

}  // namespace qm::picker
