#include "picker/uploadable.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/backup_folder.h"
#include "db/logged_rows.h"
#include "logging/log.h"
#include "parse/attachments.h"
#include "parse/attributed_body.h"
#include "parse/transformer.h"
#include "picker/imessage_sql.h"
#include "platform/files.h"

namespace qm::picker {

namespace {

constexpr std::size_t kChunk = 500;

struct Candidate {
  std::int64_t chat;
  std::int64_t message;
};

// What the upload path would send as the message's text.
std::optional<std::string> message_content(const db::Row& r) {
  auto text = r.opt_text(1);
  if (text && *text && !(*text)->empty()) return **text;
  if (auto body = r.opt_blob_view(2); body && *body) {
    if (auto decoded = parse::decode(**body)) return decoded;
  }
  if (auto subject = r.opt_text(3); subject && *subject) return **subject;
  return std::nullopt;
}

}  // namespace

void stage_uploaded_guids(db::Database& conn, const upload::GuidLedger* ledger) {
  if (auto r = conn.exec(im_sql::kCreateUploaded); !r) {
    logging::warn("im_ledger", "qm_uploaded create failed — ledger ignored",
                  {{"error", logging::display(r.error().message)}});
    return;
  }
  if (ledger == nullptr) return;
  auto filled = ledger->fill_uploaded_guids(conn);
  if (filled) {
    logging::debug("im_ledger", "qm_uploaded staged", {{"guids", *filled}});
  } else {
    logging::warn("im_ledger", "qm_uploaded fill failed — counting without ledger",
                  {{"error", logging::display(filled.error().fmt())}});
  }
}

std::optional<std::unordered_map<std::int64_t, std::int64_t>> uploadable_max_rowids(
    db::Database& conn, const std::string& backup_root) {
  auto chats_st = conn.prepare(im_sql::kDistinctChats);
  if (!chats_st) return std::nullopt;
  const auto chats = db::LoggedRows<std::int64_t>::logged(
      *chats_st, "uploadable_max_rowids: chats", [](const db::Row& r) { return r.i64(0); });

  auto msg_st = conn.prepare(im_sql::kUploadCandidates);
  if (!msg_st) return std::nullopt;

  std::unordered_map<std::int64_t, std::int64_t> text_max;
  std::vector<Candidate> candidates;
  db::RowLogger drops(db::RowDropLog::store("uploadable_max_rowids: messages"));
  for (std::int64_t chat : chats) {
    if (!msg_st->reset()) return std::nullopt;
    msg_st->bind(1, chat);
    if (msg_st->bind_error()) return std::nullopt;
    for (;;) {
      auto more = msg_st->step();
      if (!more) {
        drops.drop(more.error().message);
        break;
      }
      if (!*more) break;
      const db::Row row = msg_st->row();
      auto rowid = row.i64(0);
      auto has_att = row.opt_i64(4);
      if (!rowid || !has_att) {
        drops.drop(!rowid ? rowid.error() : has_att.error());
        continue;
      }
      if (!parse::is_content_effectively_empty(message_content(row))) {
        text_max[chat] = *rowid;
        break;
      }
      if (has_att->value_or(0) != 0) candidates.push_back({chat, *rowid});
    }
  }
  if (drops.dropped() > 0) {
    logging::warn("row_drop", "rows dropped due to row-level mapping errors",
                  {{"context", "uploadable_max_rowids: messages"}, {"dropped", drops.dropped()}});
  }

  const bool mac = backup_root == kMacMessagesRoot;
  std::unordered_set<std::int64_t> resolved;
  std::vector<std::pair<std::int64_t, std::string>> pending;
  struct AttRow {
    std::int64_t message;
    std::optional<std::string> filename, transfer_name, mime;
  };
  for (std::size_t start = 0; start < candidates.size(); start += kChunk) {
    const std::size_t n = std::min(kChunk, candidates.size() - start);
    auto st = conn.prepare(im_sql::candidate_attachments(n));
    if (!st) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
      st->bind(static_cast<int>(i + 1), candidates[start + i].message);
    if (st->bind_error()) return std::nullopt;
    auto rows = db::LoggedRows<AttRow>::logged(
        *st, "uploadable_max_rowids: attachments",
        [](const db::Row& r) -> platform::Expected<AttRow, std::string> {
          AttRow a;
          a.message = QM_TRY(r.i64(0));
          a.filename = QM_TRY(r.opt_text(1));
          a.transfer_name = QM_TRY(r.opt_text(2));
          a.mime = QM_TRY(r.opt_text(3));
          return a;
        });
    for (auto& a : rows) {
      const std::string name = a.transfer_name && !a.transfer_name->empty() ? *a.transfer_name
                               : a.filename                                 ? *a.filename
                                                                            : std::string();
      if (!parse::is_allowed_imessage_attachment(a.mime, name)) continue;
      if (mac) {
        resolved.insert(a.message);
      } else if (a.filename) {
        pending.emplace_back(a.message, parse::normalize_relative_path(*a.filename));
      }
    }
  }

  if (!mac && !pending.empty()) {
    auto backup = db::BackupFolder::open(backup_root);
    if (!backup) return std::nullopt;
    std::vector<std::string> paths;
    paths.reserve(pending.size());
    for (const auto& p : pending) paths.push_back(p.second);
    auto ids = backup->attachment_file_ids(paths);
    if (!ids) return std::nullopt;
    // Found as a sync finds them: regular files, not links, inside the backup.
    platform::FilesInside backup_files{std::filesystem::path(backup_root)};
    for (const auto& [message, path] : pending) {
      auto it = ids->find(path);
      if (it == ids->end()) continue;
      if (backup_files.regular_file(db::backup_file_path(backup_root, it->second)))
        resolved.insert(message);
    }
  }

  std::unordered_map<std::int64_t, std::int64_t> out;
  for (const auto& c : candidates) {
    if (resolved.contains(c.message)) out.try_emplace(c.chat, c.message);
  }
  for (const auto& [chat, rowid] : text_max) out.try_emplace(chat, rowid);
  return out;
}

}  // namespace qm::picker
