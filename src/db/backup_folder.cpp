#include "db/backup_folder.h"

#include <chrono>

#include "db/logged_rows.h"
#include "logging/log.h"

namespace qm::db {
namespace fs = std::filesystem;

namespace {
constexpr const char* kOp = "unknown";
constexpr std::size_t kBatch = 500;
}  // namespace

fs::path BackupFolder::manifest_path(const fs::path& root) {
  return root / "Manifest.db";
}

Result<BackupFolder> BackupFolder::open(fs::path root, const char* context) {
  auto d = open_immutable(ForeignDb{root, manifest_path(root)});
  if (!d) return d.error().to_app_error(kOp, context);
  return BackupFolder(std::move(root), std::move(d).value());
}

ForeignDb BackupFolder::foreign(const fs::path& stored) const {
  return ForeignDb{root_, stored};
}

Result<std::optional<ForeignDb>> BackupFolder::database(std::string_view domain,
                                                        std::string_view relative_path) {
  auto path = QM_TRY(file_path(domain, relative_path));
  if (!path) return std::optional<ForeignDb>{};
  return std::optional<ForeignDb>{foreign(*path)};
}

std::optional<ForeignDb> backup_db_path(const fs::path& root, std::string_view domain,
                                        std::string_view relative_path) {
  auto backup = BackupFolder::open(root);
  if (!backup) return std::nullopt;
  auto db = backup->database(domain, relative_path);
  if (!db || !*db) return std::nullopt;
  // Nothing there is "not in the backup"; anything else there is for the opener to
  // refuse with its reason.
  std::error_code ec;
  if (fs::symlink_status((*db)->file, ec).type() == fs::file_type::not_found) return std::nullopt;
  return *db;
}

bool is_safe_file_id(std::string_view id) {
  // The first two characters also name a folder: ".." there would climb out.
  if (id.empty() || id == "." || id.starts_with("..")) return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

Result<std::optional<std::string>> BackupFolder::file_id(std::string_view domain,
                                                         std::string_view relative_path) {
  auto st =
      manifest_.prepare("SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2 LIMIT 1");
  if (!st) return st.error().to_app_error(kOp, "Manifest prepare");
  st->bind(1, domain).bind(2, relative_path);
  auto more = st->step();
  if (!more) return more.error().to_app_error(kOp, "Manifest query");
  if (!*more) return std::optional<std::string>{};
  auto id = st->row().text(0);
  if (!id) return AppError::database(kOp, "Manifest query: " + id.error());
  if (!is_safe_file_id(*id)) {
    logging::warn("parse",
                  "Manifest lists a file id that is not a plain name; treated as not listed");
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(id).value()};
}

Result<std::optional<fs::path>> BackupFolder::file_path(std::string_view domain,
                                                        std::string_view relative_path) {
  auto id = QM_TRY(file_id(domain, relative_path));
  if (!id) return std::optional<fs::path>{};
  return std::optional<fs::path>{backup_file_path(root_, *id)};
}

fs::path backup_file_path(const fs::path& root, std::string_view file_id) {
  // The first two characters, not bytes, so a multi-byte character is never split.
  std::size_t cut = 0;
  for (int chars = 0; chars < 2 && cut < file_id.size(); ++chars) {
    ++cut;
    while (cut < file_id.size() && (static_cast<unsigned char>(file_id[cut]) & 0xC0) == 0x80) ++cut;
  }
  return root / std::string(file_id.substr(0, cut)) / std::string(file_id);
}

Result<std::unordered_map<std::string, std::string>> BackupFolder::file_ids(
    std::string_view domain, const std::vector<std::string>& paths,
    const FileIdLookupTexts& texts) {
  const auto started = std::chrono::steady_clock::now();
  std::unordered_map<std::string, std::string> map;
  for (std::size_t off = 0; off < paths.size(); off += kBatch) {
    const std::size_t n = std::min(kBatch, paths.size() - off);
    std::string sql =
        "SELECT relativePath, fileID FROM Files WHERE +domain = ?1 AND relativePath IN (";
    for (std::size_t k = 2; k <= n + 1; ++k) {
      if (k > 2) sql += ", ";
      sql += "?" + std::to_string(k);
    }
    sql += ")";
    auto st = manifest_.prepare(sql);
    if (!st) return st.error().to_app_error(kOp, texts.prepare);
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(st->raw())) != n + 1) {
      return AppError::database(kOp, std::string(texts.query) + ": parameter count mismatch");
    }
    st->bind(1, domain);
    for (std::size_t k = 0; k < n; ++k) st->bind(static_cast<int>(k + 2), paths[off + k]);
    if (auto bad = st->bind_error()) return bad->to_app_error(kOp, texts.query);
    using Pair = std::pair<std::string, std::string>;
    auto rows = LoggedRows<Pair>::logged(
        *st, texts.drops, [](const Row& r) -> platform::Expected<Pair, std::string> {
          auto rel = QM_TRY(r.text(0));
          auto id = QM_TRY(r.text(1));
          if (!is_safe_file_id(id))
            return platform::Unexpected{std::string("fileID is not a plain file name")};
          return Pair{std::move(rel), std::move(id)};
        });
    for (auto& [rel, id] : rows) map[std::move(rel)] = std::move(id);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  logging::info(
      texts.perf_target, texts.perf,
      {{"paths", paths.size()}, {"found", map.size()}, {"ms", static_cast<std::int64_t>(ms)}});
  return map;
}

}  // namespace qm::db
