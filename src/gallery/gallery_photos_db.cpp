#include "gallery/gallery_photos_db.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/backup_folder.h"
#include "db/cache_db.h"
#include "db/logged_rows.h"
#include "gallery/gallery_parser.h"
#include "logging/log.h"
#include "platform/files.h"

namespace qm::gallery {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPhotosDbTarget = "gallery_diag";
constexpr const char* kPhotosDbOp = "unknown";

// The columns every photo reader needs, in the order a refusal lists them.
constexpr std::array<const char*, 8> kRequiredAssetColumns = {
    "Z_PK",       "ZUUID",         "ZDATECREATED", "ZFILENAME",
    "ZDIRECTORY", "ZTRASHEDSTATE", "ZHIDDEN",      "ZKIND"};

struct Located {
  fs::path backup_root;
  fs::path db_path;
  std::optional<fs::path> wal_path;
};

// Serialises the marker test, the build, the pruning and the dropping of snapshot
// folders, and counts the opens still reading each folder so a prune or a drop never
// deletes one in use.
std::mutex& snapshot_lock() {
  static std::mutex m;
  return m;
}
struct SnapshotUse {
  int readers = 0;
  std::optional<fs::path> dropped;  // the folder, to remove once no open reads it
};
std::unordered_map<std::string, SnapshotUse>& snapshot_users() {
  static std::unordered_map<std::string, SnapshotUse> users;
  return users;
}

}  // namespace

class SnapshotLease {
 public:
  explicit SnapshotLease(std::string key) : key_(std::move(key)) {}  // under the lock
  ~SnapshotLease() {
    std::lock_guard lock(snapshot_lock());
    auto it = snapshot_users().find(key_);
    if (it == snapshot_users().end() || --it->second.readers > 0) return;
    if (it->second.dropped) {
      std::error_code ec;
      fs::remove_all(*it->second.dropped, ec);
    }
    snapshot_users().erase(it);
  }
  SnapshotLease(const SnapshotLease&) = delete;
  SnapshotLease& operator=(const SnapshotLease&) = delete;

 private:
  std::string key_;
};

namespace gallery_photos_db {
namespace {

// A library that is listed and there but refused by the check (a link, a FIFO, a file
// outside the backup) is said to be so: it is not a library the phone kept in iCloud.
// Another place that holds a readable library still wins.
Result<std::optional<Located>> locate(db::BackupFolder& backup) {
  platform::FilesInside backup_files(backup.root());
  std::optional<AppError> refused;
  for (const char* rel : kPhotosRelPaths) {
    auto id = QM_TRY(backup.file_id(kCameraRollDomain, rel));
    if (!id) continue;
    fs::path file = db::backup_file_path(backup.root(), *id);
    if (auto found = backup_files.regular_file(file); !found) {
      if (found.error() == std::errc::no_such_file_or_directory) {
        logging::debug(kPhotosDbTarget,
                       "Photos.sqlite file ID exists in Manifest.db but blob is missing on disk",
                       {{"rel_path", rel}, {"file_id", *id}});
      } else {
        logging::warn(kPhotosDbTarget, "Photos.sqlite refused: not a regular file of the backup",
                      {{"rel_path", rel}});
        if (!refused) {
          refused = AppError::database(
              kPhotosDbOp, "Cannot open Photos.sqlite: " + db::refusal_text(found.error()));
        }
      }
      continue;
    }
    Located loc{backup.root(), file, std::nullopt};
    const std::string wal_rel = std::string(rel) + "-wal";
    auto wal_id = QM_TRY(backup.file_id(kCameraRollDomain, wal_rel));
    if (wal_id) {
      fs::path wal = db::backup_file_path(backup.root(), *wal_id);
      if (gallery_parser::file_on_device(backup_files, wal, wal_rel)) loc.wal_path = wal;
    }
    logging::info(
        kPhotosDbTarget, "Resolved Photos.sqlite",
        {{"domain", kCameraRollDomain}, {"rel_path", rel}, {"has_wal", loc.wal_path.has_value()}});
    return std::optional<Located>{std::move(loc)};
  }
  if (refused) return *refused;
  return std::optional<Located>{};
}

// Feeds one file's identity (path, size, modification time) into the key material.
Result<void> feed_file_state(std::string& material, const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec)
    return AppError::io(error::code::kIoUnspecified,
                        fmt::format("Cannot stat {}: {}", p.string(), ec.message()));
  const std::string path = p.string();
  auto put_u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) material.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put_u64(path.size());
  material += path;
  put_u64(size);
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) {
    material.push_back('\0');
  } else {
    // The file clock's own count: stable from one run to the next, which is all a key needs.
    const auto since = mtime.time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    material.push_back('\1');
    put_u64(static_cast<std::uint64_t>(secs.count()));
    put_u64(static_cast<std::uint64_t>(nanos.count()));
  }
  return {};
}

// Copies the library and its log into a folder named for their state (reused while
// that state lasts) and returns the copy's path with a lease on the folder.
Result<std::pair<fs::path, std::shared_ptr<SnapshotLease>>> snapshot(const Located& loc,
                                                                     const fs::path& root) {
  std::string material;
  QM_TRY(feed_file_state(material, loc.db_path));
  QM_TRY(feed_file_state(material, *loc.wal_path));
  const std::string key = snapshot_key_hex(logging::siphash13(material));
  const fs::path dir = root / key;
  const fs::path copy = dir / "Photos.sqlite";
  const fs::path marker = dir / ".complete";

  std::lock_guard lock(snapshot_lock());
  std::error_code ec;
  if (!fs::exists(marker, ec)) {
    fs::remove_all(dir, ec);
    if (auto made = platform::create_private_dirs(dir); !made) {
      return AppError::io(error::code::kIoUnspecified,
                          "Cannot create Photos snapshot dir: " + made.error().message());
    }
    // Read as files of the backup, never through a link swapped in since they were found.
    auto copy_one = [&](const fs::path& from, const fs::path& to) -> Result<void> {
      auto copied =
          platform::copy_file_via_temp(from, to, loc.backup_root, platform::Durability::Unflushed);
      if (!copied) {
        return AppError::io(
            error::code::kIoUnspecified,
            fmt::format("Cannot snapshot {}: {}", from.string(), copied.error().message()));
      }
      return {};
    };
    QM_TRY(copy_one(loc.db_path, copy));
    QM_TRY(copy_one(*loc.wal_path, dir / "Photos.sqlite-wal"));
    if (auto done = platform::write_whole_file(marker, ""); !done) {
      return AppError::io(error::code::kIoUnspecified,
                          "Cannot finish Photos snapshot: " + done.error().message());
    }
    // Older states go, except a folder another open is still reading.
    auto& users = snapshot_users();
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == key || users.contains(name)) continue;
      std::error_code dec;
      if (it->is_directory(dec)) fs::remove_all(it->path(), dec);
    }
  }
  ++snapshot_users()[key].readers;
  return std::pair{copy, std::make_shared<SnapshotLease>(key)};
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// A library SQLite cannot read (damaged, cut short) is said to be so: looked at column
// by column, every column would read as missing, as in a library of an unknown schema.
Result<void> check_readable(db::Database& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM sqlite_master");
  auto fail = [](const db::SqliteError& e) {
    return AppError::database(kPhotosDbOp, "Photos.sqlite is damaged or unreadable: " + e.message);
  };
  if (!st) return fail(st.error());
  if (auto more = st->step(); !more) return fail(more.error());
  return {};
}

bool has_table(db::Database& conn, std::string_view table) {
  auto st = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return false;
  st->bind(1, table);
  auto more = st->step();
  if (!more || !*more) return false;
  auto n = st->row().i64(0);
  return n && *n > 0;
}

Result<PhotosDb> from_connection(db::Database conn, std::shared_ptr<SnapshotLease> lease) {
  QM_TRY(check_readable(conn));
  std::vector<std::string> missing;
  for (const char* col : kRequiredAssetColumns) {
    if (!has_column(conn, "ZASSET", col)) missing.emplace_back(col);
  }
  if (missing.size() == kRequiredAssetColumns.size() && !has_table(conn, "ZASSET")) {
    // Libraries of iOS 13 and older keep their photos in another table: named as such
    // rather than as a table missing every column.
    return AppError::parse(
        "Unsupported Photos library schema: it has no ZASSET table, as libraries of iOS 13 and "
        "older don't. This iOS version's Photos database isn't supported yet.");
  }
  if (!missing.empty()) {
    return AppError::parse(
        fmt::format("Unsupported Photos library schema: ZASSET is missing {}. This iOS version's "
                    "Photos database isn't supported "
                    "yet.",
                    quoted_list(missing)));
  }
  std::map<std::string, std::int64_t> entities;
  if (auto st = conn.prepare("SELECT Z_NAME, Z_ENT FROM Z_PRIMARYKEY")) {
    using Pair = std::pair<std::string, std::int64_t>;
    auto rows =
        db::LoggedRows<Pair>::logged(*st, "photos_db Z_PRIMARYKEY",
                                     [](const db::Row& r) -> platform::Expected<Pair, std::string> {
                                       auto name = QM_TRY(r.utf8(0));
                                       auto ent = QM_TRY(r.i64(1));
                                       return Pair{std::move(name), ent};
                                     });
    for (auto& [name, ent] : rows) entities[std::move(name)] = ent;
  }
  if (entities.empty()) {
    logging::warn(
        kPhotosDbTarget,
        "Photos.sqlite has no readable Z_PRIMARYKEY; album joins fall back to name scanning");
  }
  return PhotosDb(std::move(entities), std::move(conn), std::move(lease));
}

// The column names of a table, in their order; nothing when the query cannot be prepared.
std::optional<std::vector<std::string>> columns_of(db::Database& conn, const std::string& table,
                                                   std::string_view context) {
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return std::nullopt;
  st->bind(1, table);
  return db::LoggedRows<std::string>::logged(
      *st, context,
      [](const db::Row& r) -> platform::Expected<std::string, std::string> { return r.utf8(0); });
}

}  // namespace

std::string snapshot_key_hex(std::uint64_t key) {
  return fmt::format("{:016x}", key);
}

bool has_column(db::Database& conn, std::string_view table, std::string_view column) {
  auto st = conn.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!st) return false;
  st->bind(1, table).bind(2, column);
  auto more = st->step();
  if (!more || !*more) return false;
  auto n = st->row().i64(0);
  return n && *n > 0;
}

Result<std::optional<PhotosDb>> open_with_snapshot_root(const std::string& backup_path,
                                                        const fs::path& root) {
  auto backup = QM_TRY(db::BackupFolder::open(backup_path));
  auto loc = QM_TRY(locate(backup));
  if (!loc) return std::optional<PhotosDb>{};

  bool use_snapshot = false;
  if (loc->wal_path) {
    std::error_code ec;
    const auto size = fs::file_size(*loc->wal_path, ec);
    use_snapshot = !ec && size > 0;
  }
  db::SqlResult<db::Database> conn = db::SqliteError{};
  std::shared_ptr<SnapshotLease> lease;
  if (use_snapshot) {
    auto [copy, held] = QM_TRY(snapshot(*loc, root));
    lease = std::move(held);
    logging::info(kPhotosDbTarget,
                  "Photos.sqlite has WAL frames; opened a snapshot with the WAL applied",
                  {{"snapshot", logging::display(copy)}});
    db::OpenOptions o = db::OpenOptions::read_only_file();
    // The copy is ours, shared by concurrent opens of one state: the first reader applies
    // its log while the others wait for it instead of failing busy.
    o.busy_timeout_ms = 5000;
    conn = db::Database::open(copy.string(), o);
  } else {
    conn = db::open_immutable(db::ForeignDb{loc->backup_root, loc->db_path});
  }
  if (!conn) return conn.error().to_app_error(kPhotosDbOp, "Cannot open Photos.sqlite");
  auto photos = QM_TRY(from_connection(std::move(conn).value(), std::move(lease)));
  return std::optional<PhotosDb>{std::move(photos)};
}

namespace {
Result<fs::path> snapshot_root() {
  const std::string cache = QM_TRY(db::cache_db_path());
  const fs::path parent = fs::path(cache).parent_path();
  if (parent.empty())
    return AppError::io(error::code::kIoUnspecified, "cache db path has no parent");
  return parent / "photos_snapshot";
}
}  // namespace

Result<std::optional<PhotosDb>> open(const std::string& backup_path) {
  return open_with_snapshot_root(backup_path, QM_TRY(snapshot_root()));
}

void drop_snapshots_in(const fs::path& root) {
  std::lock_guard lock(snapshot_lock());
  auto& users = snapshot_users();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    if (auto u = users.find(it->path().filename().string()); u != users.end()) {
      u->second.dropped = it->path();
      continue;
    }
    fs::remove_all(it->path(), dec);
  }
}

void drop_snapshots() {
  if (auto root = snapshot_root()) drop_snapshots_in(*root);
}

std::optional<std::string> too_old_library(const std::string& backup_path) {
  auto opened = open(backup_path);
  if (opened || opened.error().kind() != error::Kind::Parse) return std::nullopt;
  return opened.error().message();
}

}  // namespace gallery_photos_db

std::optional<JoinTable> PhotosDb::album_asset_join() {
  using gallery_photos_db::has_column;
  auto asset = entities.find("Asset");
  if (asset != entities.end()) {
    for (const char* owner : {"Album", "GenericAlbum"}) {
      auto o = entities.find(owner);
      if (o == entities.end()) continue;
      JoinTable j{fmt::format("Z_{}ASSETS", o->second), fmt::format("Z_{}ALBUMS", o->second),
                  fmt::format("Z_{}ASSETS", asset->second)};
      if (has_column(conn, j.table, j.collection_col) && has_column(conn, j.table, j.asset_col)) {
        logging::info(kPhotosDbTarget, "Resolved album join table from Z_PRIMARYKEY",
                      {{"table", j.table}, {"owner", owner}});
        return j;
      }
    }
  }
  auto st = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Z%ASSETS' AND name != "
      "'ZASSET' ORDER BY name");
  if (st) {
    auto tables = db::LoggedRows<std::string>::logged(
        *st, "photos_db join scan",
        [](const db::Row& r) -> platform::Expected<std::string, std::string> { return r.utf8(0); });
    for (const auto& t : tables) {
      auto cols = gallery_photos_db::columns_of(conn, t, "photos_db join scan columns");
      if (!cols) continue;
      std::optional<std::string> coll, asset_col;
      for (const auto& c : *cols) {
        if (!coll && c.ends_with("ALBUMS")) coll = c;
        if (!asset_col && c.ends_with("ASSETS")) asset_col = c;
      }
      if (coll && asset_col) {
        logging::warn(kPhotosDbTarget,
                      "Album join table not derivable from Z_PRIMARYKEY; using name-scan fallback",
                      {{"table", t}});
        return JoinTable{t, *coll, *asset_col};
      }
    }
  }
  logging::warn(
      kPhotosDbTarget,
      "Could not resolve album\u2194asset join table; only synthetic albums will be returned");
  return std::nullopt;
}

std::optional<JoinTable> PhotosDb::memory_asset_join() {
  using gallery_photos_db::has_column;
  auto asset = entities.find("Asset");
  auto memory = entities.find("Memory");
  if (asset != entities.end() && memory != entities.end()) {
    JoinTable j{fmt::format("Z_{}MEMORIESBEINGCURATEDASSETS", asset->second),
                fmt::format("Z_{}MEMORIESBEINGCURATEDASSETS", memory->second),
                fmt::format("Z_{}CURATEDASSETS", asset->second)};
    if (has_column(conn, j.table, j.collection_col) && has_column(conn, j.table, j.asset_col))
      return j;
  }
  auto st = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
      "'Z\\_%MEMORIESBEINGCURATEDASSETS' ESCAPE '\\'");
  if (!st) return std::nullopt;
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  auto name = st->row().utf8(0);
  if (!name) return std::nullopt;
  const std::string table = *name;
  *st = db::Statement();
  auto cols = gallery_photos_db::columns_of(conn, table, "photos_db memory join columns");
  if (!cols) return std::nullopt;
  std::optional<std::string> coll, asset_col;
  for (const auto& c : *cols) {
    if (!coll && c.ends_with("MEMORIESBEINGCURATEDASSETS")) coll = c;
    if (!asset_col && c.ends_with("CURATEDASSETS") && !c.ends_with("MEMORIESBEINGCURATEDASSETS"))
      asset_col = c;
  }
  if (!coll || !asset_col) return std::nullopt;
  logging::warn(kPhotosDbTarget,
                "Memory join table not derivable from Z_PRIMARYKEY; using name-scan fallback",
                {{"table", table}});
  return JoinTable{table, *coll, *asset_col};
}

}  // namespace qm::gallery
