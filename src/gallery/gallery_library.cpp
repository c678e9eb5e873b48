#include "gallery/gallery_library.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <unordered_set>

#include "db/backup_folder.h"
#include "db/logged_rows.h"
#include "gallery/gallery_parser.h"
#include "logging/log.h"
#include "platform/text.h"

namespace qm::gallery {
namespace fs = std::filesystem;

const char* media_kind_name(MediaKind k) {
  switch (k) {
    case MediaKind::LivePhoto:
      return "livePhoto";
    case MediaKind::Screenshot:
      return "screenshot";
    case MediaKind::Panorama:
      return "panorama";
    case MediaKind::Photo:
      break;
  }
  return "photo";
}

const char* collection_group_name(CollectionGroup g) {
  switch (g) {
    case CollectionGroup::MediaTypes:
      return "mediaTypes";
    case CollectionGroup::Albums:
      return "albums";
    case CollectionGroup::Memories:
      return "memories";
    case CollectionGroup::Events:
      return "events";
    case CollectionGroup::Library:
      break;
  }
  return "library";
}

namespace gallery_library {
namespace {

constexpr const char* kTarget = "gallery_diag";
constexpr const char* kOp = "unknown";
using gallery_photos_db::has_column;
using Row = db::Row;
template <class T>
using RowResult = platform::Expected<T, std::string>;

RowResult<std::optional<double>> opt_number(const Row& r, int i) {
  if (r.is_null(i)) return std::optional<double>{};
  return std::optional<double>{QM_TRY(r.f64(i))};
}

// Prepares and starts `sql`; failures read "<what> prepare: ..." / "<what> query: ...".
Result<db::Statement> start(db::Database& conn, const std::string& sql, const std::string& what) {
  auto st = conn.prepare(sql);
  if (!st) return st.error().to_app_error(kOp, what + " prepare");
  if (auto bad = st->bind_error()) return bad->to_app_error(kOp, what + " query");
  return std::move(st).value();
}

std::string column_or(db::Database& conn, const char* table, const char* column,
                      const char* fallback) {
  return has_column(conn, table, column) ? std::string(column) : std::string(fallback);
}

// Rebuilds a member list in photo order without repeats.
std::vector<std::int64_t> in_photo_order(const std::vector<std::int64_t>& members,
                                         const std::vector<PhotoRecord>& photos) {
  std::unordered_set<std::int64_t> set(members.begin(), members.end());
  std::vector<std::int64_t> out;
  for (const auto& p : photos) {
    if (set.contains(p.pk)) out.push_back(p.pk);
  }
  return out;
}

// Rows of two integer keys (a collection and a photo, or a photo and its day).
std::vector<std::pair<std::int64_t, std::int64_t>> pk_pairs(db::Statement& st,
                                                            std::string_view context) {
  using Pair = std::pair<std::int64_t, std::int64_t>;
  return db::LoggedRows<Pair>::logged(st, context, [](const Row& r) -> RowResult<Pair> {
    auto a = QM_TRY(r.i64(0));
    auto b = QM_TRY(r.i64(1));
    return Pair{a, b};
  });
}

// Collection Z_PK -> member pks, in photo order, only photos of the list.
Result<std::unordered_map<std::int64_t, std::vector<std::int64_t>>> join_members(
    PhotosDb& db, const JoinTable& join, const std::vector<PhotoRecord>& photos) {
  const std::string sql = "SELECT " + quote_identifier(join.collection_col) + ", " +
                          quote_identifier(join.asset_col) + " FROM " +
                          quote_identifier(join.table);
  auto st = db.conn.prepare(sql);
  if (!st) return st.error().to_app_error(kOp, "join_members prepare (" + join.table + ")");
  const auto pairs = pk_pairs(*st, "gallery_library join_members");
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> by_asset;
  for (const auto& [c, a] : pairs) by_asset[a].push_back(c);
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> out;
  for (const auto& p : photos) {
    auto it = by_asset.find(p.pk);
    if (it == by_asset.end()) continue;
    for (auto c : it->second) out[c].push_back(p.pk);
  }
  return out;
}

Result<void> load_albums(PhotosDb& db, const std::vector<PhotoRecord>& photos,
                         std::vector<CollectionRecord>& out) {
  const std::string parent = column_or(db.conn, "ZGENERICALBUM", "ZPARENTFOLDER", "NULL");
  const std::string trashed = column_or(db.conn, "ZGENERICALBUM", "ZTRASHEDSTATE", "0");
  const std::string sql = fmt::format(
      "SELECT Z_PK, ZKIND, ZTITLE, {}\nFROM ZGENERICALBUM\nWHERE ZKIND IN ({}, {})\nAND ZTITLE IS "
      "NOT NULL AND ZTITLE "
      "!= ''\nAND COALESCE({}, 0) = 0\nAND LOWER(ZTITLE) NOT LIKE 'tempdelete%'\nORDER BY ZTITLE "
      "ASC",
      parent, 2, 4000, trashed);
  auto st = QM_TRY(start(db.conn, sql, "load_albums"));
  struct Album {
    std::int64_t pk, kind;
    std::string title;
    std::optional<std::int64_t> parent;
  };
  auto rows = db::LoggedRows<Album>::logged(st, "gallery_library load_albums",
                                            [](const Row& r) -> RowResult<Album> {
                                              Album a;
                                              a.pk = QM_TRY(r.i64(0));
                                              a.kind = QM_TRY(r.i64(1));
                                              a.title = QM_TRY(r.text_lossy(2));
                                              a.parent = QM_TRY(r.opt_i64(3));
                                              return a;
                                            });
  std::unordered_set<std::int64_t> folders;
  for (const auto& a : rows) {
    if (a.kind == 4000) folders.insert(a.pk);
  }
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> members;
  if (auto join = db.album_asset_join()) members = QM_TRY(join_members(db, *join, photos));
  for (auto& a : rows) {
    CollectionRecord c;
    c.is_folder = a.kind == 4000;
    c.id = c.is_folder ? "folder:" + std::to_string(a.pk) : std::to_string(a.pk);
    c.title = std::move(a.title);
    if (a.parent && folders.contains(*a.parent))
      c.parent_id = "folder:" + std::to_string(*a.parent);
    if (!c.is_folder) {
      if (auto it = members.find(a.pk); it != members.end()) c.asset_pks = it->second;
    }
    c.group = CollectionGroup::Albums;
    out.push_back(std::move(c));
  }
  return {};
}

Result<void> load_memories(PhotosDb& db, const std::vector<PhotoRecord>& photos,
                           std::vector<CollectionRecord>& out) {
  auto join = db.memory_asset_join();
  if (!join) {
    logging::info(kTarget, "No Memories model in this library; Memories hidden");
    return {};
  }
  if (!has_column(db.conn, "ZMEMORY", "ZTITLE")) return {};
  const std::string sql = fmt::format(
      "SELECT Z_PK, {}, ZTITLE, {}\nFROM ZMEMORY\nWHERE ZTITLE IS NOT NULL AND ZTITLE != '' AND "
      "INSTR(ZTITLE, '|') = "
      "0\nAND COALESCE({}, 0) = 0\nORDER BY {} DESC",
      column_or(db.conn, "ZMEMORY", "ZUUID", "NULL"),
      column_or(db.conn, "ZMEMORY", "ZSUBTITLE", "NULL"),
      column_or(db.conn, "ZMEMORY", "ZREJECTED", "0"),
      column_or(db.conn, "ZMEMORY", "ZSTARTDATE", "Z_PK"));
  auto st = QM_TRY(start(db.conn, sql, "load_memories"));
  struct Memory {
    std::int64_t pk;
    std::optional<std::string> uuid, title, subtitle;
  };
  auto rows = db::LoggedRows<Memory>::logged(
      st, "gallery_library load_memories", [](const Row& r) -> RowResult<Memory> {
        Memory m;
        m.pk = QM_TRY(r.i64(0));
        m.uuid = QM_TRY(r.opt_utf8(1));
        m.title = QM_TRY(r.opt_text_lossy(2));
        m.subtitle = QM_TRY(r.opt_text_lossy(3));
        if (!m.title) return platform::Unexpected{std::string("ZTITLE is NULL")};
        return m;
      });
  st = db::Statement();
  auto members = QM_TRY(join_members(db, *join, photos));
  std::vector<CollectionRecord> records;
  for (auto& m : rows) {
    CollectionRecord c;
    c.id = "memory:" + (m.uuid ? *m.uuid : std::to_string(m.pk));
    c.title = join_title(*m.title, m.subtitle);
    if (auto it = members.find(m.pk); it != members.end()) c.asset_pks = it->second;
    c.group = CollectionGroup::Memories;
    records.push_back(std::move(c));
  }
  const std::size_t found = records.size();
  const std::size_t merged = merge_same_title(records, photos);
  logging::debug(kTarget, "Memories loaded; same-title records merged into one tile",
                 {{"found", found}, {"merged_duplicates", merged}, {"shown", records.size()}});
  for (auto& r : records) out.push_back(std::move(r));
  return {};
}

Result<void> load_events(PhotosDb& db, const std::vector<PhotoRecord>& photos,
                         std::vector<CollectionRecord>& out) {
  if (!has_column(db.conn, "ZASSET", "ZHIGHLIGHTBEINGASSETS") ||
      !has_column(db.conn, "ZPHOTOSHIGHLIGHT", "ZKIND")) {
    logging::info(kTarget, "No day highlights in this library; Events hidden");
    return {};
  }
  const std::string sql = fmt::format(
      "SELECT Z_PK, ZTITLE, {}\nFROM ZPHOTOSHIGHLIGHT\nWHERE ZKIND = {} AND ZTITLE IS NOT NULL AND "
      "ZTITLE != ''\nORDER "
      "BY {} DESC",
      column_or(db.conn, "ZPHOTOSHIGHLIGHT", "ZSUBTITLE", "NULL"), 0,
      column_or(db.conn, "ZPHOTOSHIGHLIGHT", "ZSTARTDATE", "Z_PK"));
  auto st = QM_TRY(start(db.conn, sql, "load_events"));
  struct Highlight {
    std::int64_t pk;
    std::string title;
    std::optional<std::string> subtitle;
  };
  auto rows = db::LoggedRows<Highlight>::logged(st, "gallery_library load_events",
                                                [](const Row& r) -> RowResult<Highlight> {
                                                  Highlight h;
                                                  h.pk = QM_TRY(r.i64(0));
                                                  h.title = QM_TRY(r.text_lossy(1));
                                                  h.subtitle = QM_TRY(r.opt_text_lossy(2));
                                                  return h;
                                                });
  st = db::Statement();
  auto mst = QM_TRY(start(
      db.conn,
      "SELECT Z_PK, ZHIGHLIGHTBEINGASSETS FROM ZASSET WHERE ZHIGHLIGHTBEINGASSETS IS NOT NULL",
      "load_events members"));
  const auto pairs = pk_pairs(mst, "gallery_library load_events members");
  std::unordered_map<std::int64_t, std::int64_t> highlight_of(pairs.begin(), pairs.end());
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> members;
  for (const auto& p : photos) {
    if (auto it = highlight_of.find(p.pk); it != highlight_of.end())
      members[it->second].push_back(p.pk);
  }
  std::vector<CollectionRecord> records;
  for (auto& h : rows) {
    CollectionRecord c;
    c.id = "event:" + std::to_string(h.pk);
    c.title = join_title(h.title, h.subtitle);
    if (auto it = members.find(h.pk); it != members.end()) c.asset_pks = it->second;
    c.group = CollectionGroup::Events;
    records.push_back(std::move(c));
  }
  const std::size_t merged = merge_same_title(records, photos);
  // A day needs at least five photos to be an event.
  std::erase_if(records, [](const CollectionRecord& c) { return c.asset_pks.size() <= 4; });
  logging::debug(kTarget, "Events loaded; same-title days merged into one tile",
                 {{"merged_duplicates", merged}, {"shown", records.size()}});
  for (auto& r : records) out.push_back(std::move(r));
  return {};
}

}  // namespace

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string join_title(const std::string& title, const std::optional<std::string>& subtitle) {
  if (!subtitle || platform::trim_white_space(*subtitle).empty()) return title;
  return title + " \u00b7 " + *subtitle;
}

std::size_t merge_same_title(std::vector<CollectionRecord>& records,
                             const std::vector<PhotoRecord>& photos) {
  std::unordered_map<std::string, std::size_t> first;
  std::vector<CollectionRecord> kept;
  std::size_t merged = 0;
  for (auto& r : records) {
    const std::string key = platform::to_lower_full(platform::trim_white_space(r.title));
    auto [it, fresh] = first.emplace(key, kept.size());
    if (fresh) {
      kept.push_back(std::move(r));
    } else {
      auto& into = kept[it->second].asset_pks;
      into.insert(into.end(), r.asset_pks.begin(), r.asset_pks.end());
      ++merged;
    }
  }
  for (auto& r : kept) {
    const bool repeats =
        std::unordered_set<std::int64_t>(r.asset_pks.begin(), r.asset_pks.end()).size() !=
        r.asset_pks.size();
    if (merged > 0 || repeats) r.asset_pks = in_photo_order(r.asset_pks, photos);
  }
  records = std::move(kept);
  return merged;
}

Result<std::vector<PhotoRecord>> load_photos(PhotosDb& db) {
  const std::string sql = fmt::format(
      "SELECT Z_PK, ZUUID, ZDATECREATED, ZFILENAME, ZDIRECTORY, {}, {}, {}, {}, {}\nFROM ZASSET "
      "a\nWHERE "
      "a.ZTRASHEDSTATE = 0 AND a.ZHIDDEN = 0 AND a.ZKIND = 0{}{}\nORDER BY ZDATECREATED DESC",
      column_or(db.conn, "ZASSET", "ZLATITUDE", "NULL"),
      column_or(db.conn, "ZASSET", "ZLONGITUDE", "NULL"),
      column_or(db.conn, "ZASSET", "ZFAVORITE", "0"),
      column_or(db.conn, "ZASSET", "ZKINDSUBTYPE", "0"),
      column_or(db.conn, "ZASSET", "ZAVALANCHEUUID", "NULL"),
      // Burst frames never picked and photos shared by other people are not the user's.
      has_column(db.conn, "ZASSET", "ZVISIBILITYSTATE") ? " AND COALESCE(a.ZVISIBILITYSTATE, 0) = 0"
                                                        : "",
      has_column(db.conn, "ZASSET", "ZBUNDLESCOPE") ? " AND COALESCE(a.ZBUNDLESCOPE, 0) = 0" : "");
  auto st = QM_TRY(start(db.conn, sql, "load_photos"));
  std::size_t skipped = 0;
  auto rows = db::LoggedRows<std::optional<PhotoRecord>>::logged(
      st, "gallery_library load_photos",
      [&](const Row& r) -> RowResult<std::optional<PhotoRecord>> {
        PhotoRecord p;
        p.pk = QM_TRY(r.i64(0));
        auto uuid = QM_TRY(r.opt_utf8(1));
        auto date = QM_TRY(opt_number(r, 2));
        // The name and folder are the bytes the manifest lists the file under.
        auto filename = QM_TRY(r.opt_text(3));
        p.directory = QM_TRY(r.opt_text(4)).value_or("");
        p.latitude = gallery_parser::coordinate(QM_TRY(opt_number(r, 5)));
        p.longitude = gallery_parser::coordinate(QM_TRY(opt_number(r, 6)));
        p.favorite = QM_TRY(r.opt_i64(7)) == std::optional<std::int64_t>(1);
        const auto sub = QM_TRY(r.opt_i64(8)).value_or(0);
        p.media_kind = sub == 2    ? MediaKind::LivePhoto
                       : sub == 10 ? MediaKind::Screenshot
                       : sub == 1  ? MediaKind::Panorama
                                   : MediaKind::Photo;
        auto burst = QM_TRY(r.opt_utf8(9));
        if (burst && !burst->empty()) p.burst_id = std::move(burst);
        if (!uuid || !filename) {
          ++skipped;
          return std::optional<PhotoRecord>{};
        }
        p.uuid = std::move(*uuid);
        p.filename = std::move(*filename);
        if (date) p.taken_at = gallery_parser::taken_at_text(date);
        return std::optional<PhotoRecord>{std::move(p)};
      });
  if (skipped > 0)
    logging::warn(kTarget, "load_photos: rows skipped for missing ZUUID or ZFILENAME",
                  {{"skipped", skipped}});
  std::vector<PhotoRecord> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<CollectionRecord>> load_collections(PhotosDb& db,
                                                       const std::vector<PhotoRecord>& photos) {
  std::vector<CollectionRecord> out;
  auto builtin = [&](const char* id, const char* title, CollectionGroup group, auto test) {
    CollectionRecord c{id, title, {}, std::nullopt, false, group};
    for (const auto& p : photos) {
      if (test(p)) c.asset_pks.push_back(p.pk);
    }
    out.push_back(std::move(c));
  };
  using G = CollectionGroup;
  builtin("__all__", "All Photos", G::Library, [](const PhotoRecord&) { return true; });
  builtin("__favorites__", "Favorites", G::Library,
          [](const PhotoRecord& p) { return p.favorite; });
  builtin("__live__", "Live Photos", G::MediaTypes,
          [](const PhotoRecord& p) { return p.media_kind == MediaKind::LivePhoto; });
  builtin("__screenshots__", "Screenshots", G::MediaTypes,
          [](const PhotoRecord& p) { return p.media_kind == MediaKind::Screenshot; });
  builtin("__panoramas__", "Panoramas", G::MediaTypes,
          [](const PhotoRecord& p) { return p.media_kind == MediaKind::Panorama; });
  builtin("__bursts__", "Bursts", G::MediaTypes,
          [](const PhotoRecord& p) { return p.burst_id.has_value(); });
  QM_TRY(load_albums(db, photos, out));
  QM_TRY(load_memories(db, photos, out));
  QM_TRY(load_events(db, photos, out));
  return out;
}

std::optional<std::vector<std::int64_t>> collection_members(
    const std::string& id, const std::vector<CollectionRecord>& collections,
    const std::vector<PhotoRecord>& photos) {
  auto it = std::find_if(collections.begin(), collections.end(),
                         [&](const auto& c) { return c.id == id; });
  if (it == collections.end()) return std::nullopt;
  if (!it->is_folder) return it->asset_pks;
  std::unordered_map<std::string, std::vector<const CollectionRecord*>> children;
  for (const auto& c : collections) {
    if (c.parent_id) children[*c.parent_id].push_back(&c);
  }
  std::vector<std::int64_t> gathered;
  std::unordered_set<std::string> seen{it->id};
  std::vector<const CollectionRecord*> stack{&*it};
  while (!stack.empty()) {
    const CollectionRecord* c = stack.back();
    stack.pop_back();
    gathered.insert(gathered.end(), c->asset_pks.begin(), c->asset_pks.end());
    for (const auto* child : children[c->id]) {
      if (seen.insert(child->id).second) stack.push_back(child);
    }
  }
  return in_photo_order(gathered, photos);
}

Result<ResolvedFiles> resolve_files(const std::string& backup_path,
                                    const std::vector<PhotoRecord>& photos) {
  std::vector<std::string> paths;
  paths.reserve(photos.size() * 3);
  for (const auto& p : photos) {
    paths.push_back(fmt::format("Media/{}/{}", p.directory, p.filename));
    paths.push_back(fmt::format("{}/{}", p.directory, p.filename));
    paths.push_back(
        fmt::format("Media/PhotoData/Thumbnails/V2/{}/{}/5005.JPG", p.directory, p.filename));
  }
  const auto map =
      QM_TRY(gallery_parser::lookup_camera_roll_file_ids(backup_path + "/Manifest.db", paths));
  platform::FilesInside backup_files(backup_path);
  auto resolve = [&](const std::string& rel) -> std::optional<std::string> {
    auto it = map.find(rel);
    if (it == map.end()) return std::nullopt;
    const fs::path file = db::backup_file_path(backup_path, it->second);
    if (!gallery_parser::file_on_device(backup_files, file, rel)) return std::nullopt;
    return platform::utf8_lossy(file.string());
  };
  ResolvedFiles out;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    ResolvedFile f;
    f.file_path = resolve(paths[3 * i]);
    if (!f.file_path) f.file_path = resolve(paths[3 * i + 1]);
    f.thumbnail_path = resolve(paths[3 * i + 2]);
    out[photos[i].pk] = std::move(f);
  }
  return out;
}

}  // namespace gallery_library
}  // namespace qm::gallery
