#include "orchestrator/guid_ledger_filter.h"

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "db/cache_db.h"
#include "logging/log.h"
#include "parse/transformer.h"

namespace qm::orchestrator {

namespace {
// From this many messages the ledger filter runs on several threads.
constexpr std::size_t kParallelFilterMin = 20'000;
}  // namespace

Result<std::string> session_user_id(auth::SessionSlot& session) {
  std::shared_lock lock(session.mu);
  if (!session.session || !session.session->user_id)
    return AppError::auth(error::code::kAuthUnspecified, "GUID ledger: no user_id in session");
  return *session.session->user_id;
}

Result<upload::GuidLedger> open_guid_ledger_for(const std::string& user_id) {
  const std::string path = QM_TRY(db::cache_db_path());
  return upload::GuidLedger::open(path, user_id);
}

Result<upload::GuidLedger> open_guid_ledger(auth::SessionSlot& session) {
  const std::string user_id = QM_TRY(session_user_id(session));
  return open_guid_ledger_for(user_id);
}

void clear_ledger_if_server_empty(const upload::GuidLedger& ledger, bool server_has_state) {
  if (server_has_state) return;
  auto n = ledger.clear_user();
  if (!n) {
    logging::warn("im_ledger", "stale GUID ledger clear failed", {{"error", n.error().fmt()}});
  } else if (*n > 0) {
    logging::warn("im_ledger", "server has no iMessage sync state — stale GUID ledger cleared",
                  {{"rows", *n}});
  }
}

LedgerPreload preload_guid_ledger(const std::optional<std::string>& user_id) {
  if (!user_id)
    return {AppError::auth(error::code::kAuthUnspecified, "GUID ledger: no user_id in session"),
            std::nullopt};
  LedgerPreload out{open_guid_ledger_for(*user_id), std::nullopt};
  if (!out.ledger) return out;
  if (auto rows = out.ledger->user_rows(kLedgerPreloadMax); rows) {
    out.rows = std::move(rows).value();
  } else {
    logging::warn("im_ledger", "GUID ledger preload failed — looking guids up after the parse",
                  {{"error", rows.error().fmt()}});
  }
  return out;
}

bool filter_by_ledger(parse::MessageDto& m, LedgerFilterState& st) {
  if (!m.guid || st.rows->empty()) return true;
  auto it = st.rows->find(*m.guid);
  if (it == st.rows->end()) return true;
  const upload::LedgerEntry& row = it->second;
  if (row.source == kSourceMac && m.chat_id) st.filtered.mac_chat_ids.insert(*m.chat_id);
  std::int64_t now = 0;
  for (std::int64_t a : m.attachment_ids)
    if (st.available->count(a)) ++now;
  const bool refill = now > row.attachments_resolved &&
                      (row.message_id == m.rowid || row.attachments_resolved == 0);
  if (refill) {
    m.rowid = row.message_id;
    st.filtered.refill_ids.insert(row.message_id);
    return true;
  }
  ++st.skipped;
  return false;
}

Result<LedgerFiltered> apply_guid_ledger(parse::ParseResult& r, const upload::GuidLedger& ledger,
                                         const char* source,
                                         const std::optional<std::set<std::string>>& server_chats,
                                         upload::LedgerRows* preloaded) {
  std::unordered_map<std::int64_t, const std::string*> chats;
  for (const auto& c : r.chats) chats[c.rowid] = &c.chat_identifier;
  std::unordered_map<std::int64_t, bool> chat_on_server;
  // A chat the service keeps no checkpoint for: nothing of it can be up there.
  auto wanted = [&](const parse::MessageDto& m) {
    if (!m.guid) return false;
    if (!m.chat_id || !server_chats) return true;
    auto [known, fresh] = chat_on_server.try_emplace(*m.chat_id, true);
    if (fresh) {
      auto it = chats.find(*m.chat_id);
      known->second = it == chats.end() || server_chats->count(*it->second) > 0;
    }
    return known->second;
  };
  upload::LedgerRows looked_up;
  const upload::LedgerRows* rows = &looked_up;
  if (preloaded != nullptr) {
    // The user's whole ledger stands for the lookup once the rows only messages of
    // chats the service does not know would find are out of it.
    std::vector<std::string> unwanted;
    for (const auto& m : r.messages)
      if (m.guid && !wanted(m)) unwanted.push_back(*m.guid);
    if (!unwanted.empty()) {
      std::unordered_set<std::string> kept;
      for (const auto& m : r.messages)
        if (wanted(m)) kept.insert(*m.guid);
      for (const std::string& g : unwanted)
        if (!kept.count(g)) preloaded->erase(g);
    }
    rows = preloaded;
  } else {
    std::vector<std::string> guids;
    for (const auto& m : r.messages)
      if (wanted(m)) guids.push_back(*m.guid);
    looked_up = QM_TRY(ledger.lookup(guids));
  }
  const std::unordered_set<std::int64_t> available = available_attachments(r);
  // A whole backup read again looks up every message: its parts are filtered on a few
  // threads, each into a state of its own, and the states joined in order.
  const std::size_t n = r.messages.size();
  const std::size_t parts = n >= kParallelFilterMin ? 4 : 1;
  std::vector<LedgerFilterState> states(parts, LedgerFilterState{rows, &available, {}, 0});
  std::vector<char> keep(n, 1);
  auto filter_part = [&](std::size_t p) {
    for (std::size_t i = n * p / parts; i < n * (p + 1) / parts; ++i)
      keep[i] = filter_by_ledger(r.messages[i], states[p]) ? 1 : 0;
  };
  {
    std::vector<std::jthread> workers;
    for (std::size_t p = 1; p < parts; ++p) workers.emplace_back(filter_part, p);
    filter_part(0);
  }
  LedgerFilterState st{rows, &available, {}, 0};
  for (auto& part : states) {
    st.skipped += part.skipped;
    st.filtered.refill_ids.merge(part.filtered.refill_ids);
    st.filtered.mac_chat_ids.merge(part.filtered.mac_chat_ids);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i] == 0) continue;
    if (kept != i) r.messages[kept] = std::move(r.messages[i]);
    ++kept;
  }
  r.messages.erase(r.messages.begin() + static_cast<std::ptrdiff_t>(kept), r.messages.end());
  retain_referenced_attachments(r);
  logging::info(
      "im_ledger", "GUID ledger applied",
      {{"source", source}, {"skipped", st.skipped}, {"refill", st.filtered.refill_ids.size()}});
  return std::move(st.filtered);
}

std::unordered_set<std::int64_t> available_attachments(const parse::ParseResult& r) {
  std::unordered_set<std::int64_t> available;
  for (const auto& a : r.attachments)
    if (a.source_path && parse::is_allowed_imessage_attachment(a.mime_type, a.filename))
      available.insert(a.rowid);
  return available;
}

void retain_referenced_attachments(parse::ParseResult& r) {
  std::unordered_set<std::int64_t> referenced;
  for (const auto& m : r.messages)
    referenced.insert(m.attachment_ids.begin(), m.attachment_ids.end());
  std::erase_if(r.attachments,
                [&](const parse::AttachmentDto& a) { return !referenced.count(a.rowid); });
}

upload::LedgerEntries ledger_entries(const parse::ParseResult& r, const char* source) {
  std::unordered_set<std::int64_t> resolved;
  for (const auto& a : r.attachments)
    if (a.resolved_path) resolved.insert(a.rowid);
  // Sized first: the entries of a whole backup are built beside its rows and its
  // conversations, where growing them by doubling would copy them at the run's peak.
  std::size_t entries = 0, guid_bytes = 0;
  for (const auto& m : r.messages)
    if (m.guid) {
      ++entries;
      guid_bytes += m.guid->is_uuid() ? 36 : m.guid->str().size();
    }
  upload::LedgerEntries out;
  out.reserve(entries, guid_bytes);
  for (const auto& m : r.messages) {
    if (!m.guid) continue;
    upload::LedgerEntry e;
    e.message_guid = *m.guid;
    e.source = source;
    e.message_id = m.rowid;
    e.attachments_total = static_cast<std::int64_t>(m.attachment_ids.size());
    for (std::int64_t a : m.attachment_ids)
      if (resolved.count(a)) ++e.attachments_resolved;
    out.add(e);
  }
  out.finish();
  return out;
}

}  // namespace qm::orchestrator
