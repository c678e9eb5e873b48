#include "whatsapp/wa_range_closing.h"

#include <unordered_map>

#include "logging/log.h"
#include "upload/sync_state.h"
#include "whatsapp/wa_transformer.h"

namespace qm::whatsapp {

std::vector<OpenRange> open_ranges(const WaSyncState& state) {
  std::vector<OpenRange> out;
  for (const auto& r : state.ranges) {
    if (r.status == "in_progress") out.push_back(OpenRange{r.chat_ref, r.target_from, r.target_to});
  }
  return out;
}

std::vector<ClosingGroup> group_closing(const std::vector<WaConversationUpload>& closing,
                                        const std::vector<OpenRange>& ranges,
                                        const std::optional<std::string>& target_from,
                                        const std::string& target_to,
                                        const upload::UnheldMessages& unheld) {
  std::vector<ClosingGroup> groups{ClosingGroup{target_from, target_to, {}}};
  for (const auto& c : closing)
    if (unheld.holds(c.chat_id, target_from, target_to)) groups[0].conversations.push_back(c);
  if (const std::size_t open = closing.size() - groups[0].conversations.size(); open > 0) {
    logging::info(kWaDiag,
                  "WhatsApp: run's window left open for chats whose messages are not all shown "
                  "stored",
                  {{"chats", open}, {"target_to", target_to}});
  }
  for (const auto& r : ranges) {
    if (r.target_from == target_from && r.target_to == target_to) continue;
    const auto conv =
        std::find_if(closing.begin(), closing.end(),
                     [&](const WaConversationUpload& c) { return c.chat_id == r.chat_ref; });
    if (conv == closing.end()) continue;
    if (!upload::window_contains(target_from, target_to, r.target_from, r.target_to)) {
      logging::info(kWaDiag, "WhatsApp: open window outside this run's window left open",
                    {{"target_to", r.target_to}});
      continue;
    }
    if (!unheld.holds(r.chat_ref, r.target_from, r.target_to)) {
      logging::info(kWaDiag,
                    "WhatsApp: open window left open — messages of the chat are not shown stored",
                    {{"target_to", r.target_to}});
      continue;
    }
    auto g = std::find_if(groups.begin() + 1, groups.end(), [&](const ClosingGroup& g) {
      return g.target_from == r.target_from && g.target_to == r.target_to;
    });
    if (g == groups.end()) {
      groups.push_back(ClosingGroup{r.target_from, r.target_to, {*conv}});
    } else {
      g->conversations.push_back(*conv);
    }
  }
  return groups;
}

bool close_whatsapp_range(const WaUploadService& client, const WaParseResult& parsed,
                          const std::vector<WaConversationUpload>& conversations,
                          const std::set<std::string>& closing_set,
                          const std::vector<OpenRange>& ranges, const SyncRangeUpload& window,
                          const upload::UnheldMessages& unheld,
                          const platform::CancellationToken& cancel) {
  if (closing_set.empty()) return true;
  std::unordered_map<std::string, std::string> names;
  for (const auto& c : conversations)
    if (!c.name.empty()) names[c.chat_id] = c.name;
  const wa_transformer::Names chat_names(parsed.sessions, parsed.push_names, parsed.lid_map);
  std::vector<WaConversationUpload> closing;
  for (const auto& s : parsed.sessions) {
    if (!closing_set.count(s.contact_jid)) continue;
    WaConversationUpload c;
    c.chat_id = s.contact_jid;
    if (auto it = names.find(s.contact_jid); it != names.end()) {
      c.name = it->second;
    } else {
      c.name = chat_names.chat(s);
    }
    c.chat_type = s.session_type == 1 ? WaChatType::Group : WaChatType::Individual;
    closing.push_back(std::move(c));
  }
  if (closing.empty()) return true;
  bool all_sent = true;
  for (const auto& g :
       group_closing(closing, ranges, window.target_from, window.target_to, unheld)) {
    if (g.conversations.empty()) continue;
    const SyncRangeUpload range{g.target_from, g.target_to, true};
    if (auto r = client.upload_messages(g.conversations, "mac", nullptr, nullptr, cancel, range);
        !r) {
      all_sent = false;
      logging::warn(
          kWaDiag,
          "WhatsApp: range-closing call failed — window stays in_progress; a re-run of the same "
          "window resumes it",
          {{"error", r.error().fmt()},
           {"chats", g.conversations.size()},
           {"target_to", g.target_to}});
    }
  }
  return all_sent;
}

}  // namespace qm::whatsapp
