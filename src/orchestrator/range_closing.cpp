#include "orchestrator/range_closing.h"

#include <algorithm>

#include "logging/log.h"
#include "orchestrator/coverage.h"
#include "parse/transformer.h"

namespace qm::orchestrator {

std::vector<InProgressRange> in_progress_ranges(
    const std::vector<upload::IMessageSyncRangeEntry>& ranges) {
  std::vector<InProgressRange> out;
  for (const auto& r : ranges)
    if (r.status == "in_progress") out.push_back({r.chat_ref, r.target_from, r.target_to});
  return out;
}

namespace {

bool same_window(const std::optional<std::string>& af, const std::string& at,
                 const std::optional<std::string>& bf, const std::string& bt) {
  return af == bf && at == bt;
}

}  // namespace

std::vector<ClosingGroup> group_closing(const std::vector<parse::ConversationUpload>& closing,
                                        const std::vector<InProgressRange>& in_progress,
                                        const std::optional<std::string>& run_from,
                                        const std::string& run_to,
                                        const upload::UnheldMessages& unheld) {
  std::vector<ClosingGroup> groups;
  groups.push_back({run_from, run_to, {}});
  for (const auto& c : closing)
    if (unheld.holds(c.chat_id, run_from, run_to)) groups[0].conversations.push_back(c);
  if (const std::size_t open = closing.size() - groups[0].conversations.size(); open > 0) {
    logging::info("resync",
                  "iMessage: run's window left open for chats whose messages are not all shown "
                  "stored",
                  {{"chats", open}, {"target_to", run_to}});
  }
  if (closing.empty()) return groups;
  for (const auto& r : in_progress) {
    if (same_window(r.target_from, r.target_to, run_from, run_to)) continue;
    auto conv =
        std::find_if(closing.begin(), closing.end(),
                     [&](const parse::ConversationUpload& c) { return c.chat_id == r.chat_ref; });
    if (conv == closing.end()) continue;
    if (!upload::window_contains(run_from, run_to, r.target_from, r.target_to)) {
      logging::info("resync", "iMessage: open window outside this run's window left open",
                    {{"target_to", r.target_to}});
      continue;
    }
    if (!unheld.holds(r.chat_ref, r.target_from, r.target_to)) {
      logging::info("resync",
                    "iMessage: open window left open — messages of the chat are not shown stored",
                    {{"target_to", r.target_to}});
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const ClosingGroup& g) {
      return same_window(g.target_from, g.target_to, r.target_from, r.target_to);
    });
    if (g != groups.end()) {
      g->conversations.push_back(*conv);
    } else {
      groups.push_back({r.target_from, r.target_to, {*conv}});
    }
  }
  return groups;
}

void close_imessage_range(
    const upload::UploadService& uploader, const std::vector<parse::ChatDto>& chats,
    const std::vector<parse::HandleEntry>& handles, const parse::ContactResolver& contacts,
    const std::vector<parse::ConversationUpload>& conversations,
    const std::set<std::string>& chats_to_close, const std::vector<InProgressRange>& in_progress,
    const upload::ImSyncRange& run_range, const upload::UnheldMessages& unheld,
    const platform::CancellationToken& cancel) {
  std::map<std::string, std::string> names;
  for (const auto& c : conversations)
    if (!c.name.empty()) names[c.chat_id] = c.name;
  const parse::HandleTable handle_table = parse::make_handle_table(handles);
  std::vector<parse::ConversationUpload> closing;
  if (!chats_to_close.empty()) {
    for (const auto& chat : chats) {
      if (!chats_to_close.count(chat.chat_identifier)) continue;
      parse::ConversationUpload c;
      c.chat_id = chat.chat_identifier;
      if (auto it = names.find(chat.chat_identifier); it != names.end()) {
        c.name = it->second;
      } else {
        c.name = parse::resolve_conversation_name(&chat, {}, handle_table, contacts);
      }
      c.chat_type = chat.style == 43 ? parse::ChatType::Group : parse::ChatType::Individual;
      closing.push_back(std::move(c));
    }
  }
  if (closing.empty()) return;
  for (const ClosingGroup& g :
       group_closing(closing, in_progress, run_range.target_from, run_range.target_to, unheld)) {
    if (g.conversations.empty()) continue;
    upload::ImSyncRange range{g.target_to, g.target_from, true};
    auto r = uploader.upload_messages<parse::ConversationUpload>(g.conversations, 0, range, cancel);
    if (!r) {
      logging::warn("resync",
                    "iMessage: range-closing call failed — window stays in_progress; a re-run of "
                    "the same window "
                    "resumes it",
                    {{"error", r.error().fmt()},
                     {"chats", g.conversations.size()},
                     {"target_to", g.target_to}});
    }
  }
}

std::vector<std::string> held_chats(const std::vector<std::string>& chats,
                                    const upload::UnheldMessages& unheld,
                                    const upload::ImSyncRange& run_range) {
  std::vector<std::string> out;
  for (const auto& c : chats)
    if (unheld.holds(c, run_range.target_from, run_range.target_to)) out.push_back(c);
  return out;
}

bool has_content_to_send(const parse::MessageDto& m,
                         const std::unordered_set<std::int64_t>& available) {
  if (!parse::is_content_effectively_empty(m.text)) return true;
  return std::any_of(m.attachment_ids.begin(), m.attachment_ids.end(),
                     [&](std::int64_t a) { return available.count(a) > 0; });
}

std::uint64_t mark_backup_gaps(const upload::GuidLedger* ledger,
                               const std::map<std::string, std::uint64_t>& photo_counts) {
  if (ledger == nullptr || photo_counts.empty()) return 0;
  auto incomplete = ledger->incomplete_mac();
  if (!incomplete) {
    logging::warn("im_ledger", "backup gaps: ledger read failed",
                  {{"error", incomplete.error().fmt()}});
    return 0;
  }
  std::vector<std::string> guids;
  std::uint64_t photos = 0;
  for (const auto& [guid, count] : photo_counts) {
    auto it = incomplete->find(guid);
    if (it == incomplete->end() || it->second.second) continue;
    guids.push_back(guid);
    const std::int64_t missing = static_cast<std::int64_t>(count) - it->second.first;
    if (missing > 0) photos += static_cast<std::uint64_t>(missing);
  }
  if (guids.empty()) return 0;
  if (auto r = ledger->mark_backup_seen(guids); !r) {
    logging::warn("im_ledger", "backup gaps: marking failed", {{"error", r.error().fmt()}});
    return 0;
  }
  logging::info("im_ledger", "backup couldn't supply Mac-missing photos",
                {{"messages", guids.size()}, {"photos", photos}});
  return photos;
}

}  // namespace qm::orchestrator
