#include "parse/manifest.h"

#include <chrono>

#include "db/cache_db.h"
#include "logging/log.h"

namespace qm::parse {
namespace fs = std::filesystem;

namespace {
constexpr const char* kOp = "unknown";
constexpr std::size_t kBatch = 500;

}  // namespace

Result<db::Database> open_manifest(const std::string& manifest_path) {
  auto d = db::Database::open(manifest_path, db::OpenOptions::read_only_file());
  if (!d) return d.error().to_app_error(kOp, "Cannot open Manifest.db");
  return std::move(d).value();
}

bool is_safe_file_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

Result<std::optional<std::string>> lookup_file_id(const std::string& manifest_path, std::string_view domain,
                                                  std::string_view relative_path) {
  auto d = QM_TRY(open_manifest(manifest_path));
  auto st = d.prepare("SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2 LIMIT 1");
  if (!st) return st.error().to_app_error(kOp, "Manifest prepare");
  st->bind(1, domain).bind(2, relative_path);
  auto more = st->step();
  if (!more) return more.error().to_app_error(kOp, "Manifest query");
  if (!*more) return std::optional<std::string>{};
  auto id = st->row().text(0);
  if (!id) return AppError::database(kOp, "Manifest query: " + id.error());
  if (!is_safe_file_id(*id)) {
    logging::warn("parse", "Manifest lists a file id that is not a plain name; treated as not listed");
    return std::optional<std::string>{};
  }
  return std::optional<std::string>{std::move(id).value()};
}

fs::path backup_file_path(const fs::path& backup_root, std::string_view file_id) {
  // The first two characters, not bytes, so a multi-byte character is never split.
  std::size_t cut = 0;
  for (int chars = 0; chars < 2 && cut < file_id.size(); ++chars) {
    ++cut;
    while (cut < file_id.size() && (static_cast<unsigned char>(file_id[cut]) & 0xC0) == 0x80) ++cut;
  }
  return backup_root / std::string(file_id.substr(0, cut)) / std::string(file_id);
}

std::string normalize_relative_path(std::string_view p) {
  while (p.starts_with("~/")) p.remove_prefix(2);
  if (p.starts_with("/var/mobile/")) p.remove_prefix(12);
  return std::string(p);
}

Result<std::unordered_map<std::string, std::string>> lookup_attachment_file_ids(
    const std::string& manifest_path, const std::vector<std::string>& paths) {
  auto started = std::chrono::steady_clock::now();
  auto d = QM_TRY(open_manifest(manifest_path));
  std::unordered_map<std::string, std::string> map;
  for (std::size_t off = 0; off < paths.size(); off += kBatch) {
    std::size_t n = std::min(kBatch, paths.size() - off);
    std::string sql = "SELECT relativePath, fileID FROM Files WHERE +domain = 'MediaDomain' AND relativePath IN (";
    for (std::size_t k = 1; k <= n; ++k) {
      if (k > 1) sql += ", ";
      sql += "?" + std::to_string(k);
    }
    sql += ")";
    auto st = d.prepare(sql);
    if (!st) return st.error().to_app_error(kOp, "Manifest batch prepare");
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(st->raw())) != n) {
      return AppError::database(kOp, "Manifest batch query: parameter count mismatch");
    }
    for (std::size_t k = 0; k < n; ++k) {
      int rc = sqlite3_bind_text64(st->raw(), static_cast<int>(k + 1), paths[off + k].data(), paths[off + k].size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
      if (rc != SQLITE_OK) return AppError::database(kOp, std::string("Manifest batch query: ") + sqlite3_errmsg(d.raw()));
    }
    using Pair = std::pair<std::string, std::string>;
    auto rows = db::LoggedRows<Pair>::logged(
        *st, "manifest::lookup_attachment_file_ids", [](const db::Row& r) -> platform::Expected<Pair, std::string> {
          auto rel = r.text(0);
          if (!rel) return platform::Unexpected{rel.error()};
          auto id = r.text(1);
          if (!id) return platform::Unexpected{id.error()};
          if (!is_safe_file_id(*id)) return platform::Unexpected{std::string("fileID is not a plain file name")};
          return Pair{std::move(rel).value(), std::move(id).value()};
        });
    for (auto& [rel, id] : rows) map[std::move(rel)] = std::move(id);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::info("parse", "[PERF] manifest attachment lookup",
                {{"paths", paths.size()}, {"found", map.size()}, {"ms", static_cast<std::int64_t>(ms)}});
  return map;
}

std::optional<fs::path> backup_db_path(const fs::path& backup_root, const std::string& manifest_path,
                                       std::string_view domain, std::string_view relative_path) {
  auto id = lookup_file_id(manifest_path, domain, relative_path);
  if (!id || !id->has_value()) return std::nullopt;
  fs::path p = backup_file_path(backup_root, **id);
  std::error_code ec;
  if (!fs::exists(p, ec) || ec) return std::nullopt;
  return p;
}

}  // namespace qm::parse
