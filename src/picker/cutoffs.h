#pragma once
// What the service already holds of every chat, as the counting commands measure
// "new" against it: per iMessage chat the last uploaded row id, per WhatsApp chat the
// moment up to which it is synced.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::picker {

// (chat identifier, last uploaded row id) in the service's order; a chat may repeat.
using ImessageCutoffs = std::vector<std::pair<std::string, std::int64_t>>;
// Chat JID -> whole seconds since 2001-01-01T00:00:00Z.
using WhatsappCutoffs = std::map<std::string, std::int64_t>;

struct ChatCutoffs {
  ImessageCutoffs imessage;
  WhatsappCutoffs whatsapp;
};

}  // namespace qm::picker
