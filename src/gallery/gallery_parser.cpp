#include "gallery/gallery_parser.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "db/backup_folder.h"
#include "db/logged_rows.h"
#include "gallery/gallery_photos_db.h"
#include "logging/log.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qm::gallery::gallery_parser {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "gallery_diag";
constexpr const char* kOp = "unknown";
constexpr double kNoLocation = -180.0;
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr std::size_t kSampleNames = 10;
constexpr std::size_t kSampleExamples = 3;

// The photos a run may upload: stills, neither trashed nor hidden, in the window (a
// bound of 0 is none; undated photos pass every window). Where the library has the
// columns, burst frames the user never picked and photos other people shared into
// albums are left out: they are not the user's own photos.
std::string extract_sql(db::Database& conn) {
  using gallery_photos_db::has_column;
  auto col_or_null = [&](const char* c) {
    return has_column(conn, "ZASSET", c) ? std::string(c) : "NULL";
  };
  std::string sql = "SELECT\nZUUID,\nZDATECREATED,\nZFILENAME,\nZDIRECTORY,\n" +
                    col_or_null("ZLATITUDE") + ",\n" + col_or_null("ZLONGITUDE") +
                    "\nFROM ZASSET\nWHERE ZTRASHEDSTATE = 0\nAND ZHIDDEN = 0\nAND ZKIND = 0\n";
  if (has_column(conn, "ZASSET", "ZVISIBILITYSTATE"))
    sql += "AND COALESCE(ZVISIBILITYSTATE, 0) = 0\n";
  if (has_column(conn, "ZASSET", "ZBUNDLESCOPE")) sql += "AND COALESCE(ZBUNDLESCOPE, 0) = 0\n";
  sql +=
      "AND (?1 = 0 OR ZDATECREATED IS NULL OR ZDATECREATED >= ?1)\n"
      "AND (?2 = 0 OR ZDATECREATED IS NULL OR ZDATECREATED <= ?2)\n"
      "ORDER BY ZDATECREATED ASC";
  return sql;
}

platform::Expected<std::optional<double>, std::string> opt_number(const db::Row& r, int i) {
  if (r.is_null(i)) return std::optional<double>{};
  return std::optional<double>{QM_TRY(r.f64(i))};
}

struct Row6 {
  std::optional<std::string> uuid;
  std::optional<double> date;
  std::optional<std::string> filename;
  std::optional<std::string> directory;
  std::optional<double> lat;
  std::optional<double> lon;
};

// Logs how many of the unresolved photos' names Manifest.db holds at a path the reader
// does not try (a coverage gap) and how many it does not hold at all (iCloud-only).
void diagnose_unresolved_sample(const std::string& manifest_path,
                                const std::vector<std::string>& names) {
  auto fail = [](const std::string& msg) {
    logging::warn(kTarget, "Gallery unresolved diagnostic skipped (Manifest.db reopen failed)",
                  {{"error", msg}});
  };
  const fs::path manifest(manifest_path);
  auto conn = db::open_immutable(db::ForeignDb{manifest.parent_path(), manifest});
  if (!conn) return fail("Cannot open Manifest.db for gallery diagnostic: " + conn.error().message);
  auto st = conn->prepare(
      "SELECT domain, relativePath FROM Files WHERE relativePath LIKE '%' || ?1 AND relativePath "
      "NOT LIKE "
      "'%/Thumbnails/%' LIMIT 5");
  if (!st) return fail("Gallery diagnostic prepare: " + st.error().message);
  const std::size_t sampled = std::min(kSampleNames, names.size());
  std::uint64_t misses = 0, absent = 0;
  std::string examples;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sampled; ++i) {
    if (auto r = st->reset(); !r) return fail("Gallery diagnostic query: " + r.error().message);
    st->bind(1, names[i]);
    if (auto bad = st->bind_error()) return fail("Gallery diagnostic query: " + bad->message);
    auto more = st->step();
    if (!more) return fail("Gallery diagnostic query: " + more.error().message);
    if (!*more) {
      ++absent;
      continue;
    }
    ++misses;
    if (kept < kSampleExamples) {
      auto rel = st->row().text(1);
      if (rel) {
        if (kept) examples += ", ";
        examples += "(" + platform::utf8_lossy(names[i]) + ", " + platform::utf8_lossy(*rel) + ")";
        ++kept;
      }
    }
  }
  if (misses > 0) {
    logging::warn(kTarget,
                  fmt::format("Gallery unresolved diagnostic: {}/{} are parser-coverage misses "
                              "(file IS in backup at a "
                              "path we don't probe), {}/{} are iCloud / truly absent",
                              misses, sampled, absent, sampled),
                  {{"sampled", sampled},
                   {"parser_miss_in_sample", misses},
                   {"truly_absent_in_sample", absent},
                   {"example_parser_miss", "[" + examples + "]"}});
  } else {
    logging::info(
        kTarget,
        fmt::format(
            "Gallery unresolved diagnostic: {}/{} are iCloud / truly absent (no parser-coverage "
            "misses in sample)",
            absent, sampled),
        {{"sampled", sampled},
         {"parser_miss_in_sample", misses},
         {"truly_absent_in_sample", absent}});
  }
}

}  // namespace

std::optional<double> coordinate(std::optional<double> v) {
  if (!v || std::fabs(*v - kNoLocation) <= kEpsilon) return std::nullopt;
  return v;
}

std::string taken_at_text(std::optional<double> apple) {
  const double v = apple.value_or(0.0);
  if (!std::isfinite(v) || v <= 0) return kNoDateText;
  const double u = v + static_cast<double>(platform::kAppleEpochUnixSeconds);
  const double whole_d = std::trunc(u);
  constexpr double kMax = 9.2e18;
  const std::int64_t whole = whole_d >= kMax ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(whole_d);
  double ms_d = std::round((u - whole_d) * 1000.0);
  const int ms = static_cast<int>(std::clamp(ms_d, 0.0, 999.0));
  // Years 0..9999 only: beyond them the date has no four-digit form.
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  if (whole > kLastSecond) return kNoDateText;
  using namespace std::chrono;
  const sys_seconds t{seconds{whole}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), ms);
}

double bound_to_apple_seconds(const platform::LocalTime& t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<double>(secs - platform::kAppleEpochUnixSeconds);
}

Result<std::vector<RawAsset>> extract_assets(db::Database& conn, double from_apple,
                                             double to_apple) {
  auto st = conn.prepare(extract_sql(conn));
  if (!st) return st.error().to_app_error(kOp, "Gallery extract_assets prepare");
  st->bind(1, from_apple).bind(2, to_apple);
  if (auto bad = st->bind_error()) return bad->to_app_error(kOp, "Gallery extract_assets query");

  std::vector<RawAsset> out;
  std::size_t dropped = 0, no_id = 0, no_name = 0;
  for (;;) {
    auto more = st->step();
    if (!more) {
      // A failing step ends the read like the end of rows, counted as one dropped row.
      logging::debug(kTarget, "Photos.sqlite ZASSET row dropped",
                     {{"error", more.error().message}});
      ++dropped;
      break;
    }
    if (!*more) break;
    const db::Row r = st->row();
    auto mapped = [&]() -> platform::Expected<Row6, std::string> {
      Row6 x;
      x.uuid = QM_TRY(r.opt_utf8(0));
      x.date = QM_TRY(opt_number(r, 1));
      // A file's name and folder are bytes the manifest lists it under, read as they are.
      x.filename = QM_TRY(r.opt_text(2));
      x.directory = QM_TRY(r.opt_text(3));
      x.lat = QM_TRY(opt_number(r, 4));
      x.lon = QM_TRY(opt_number(r, 5));
      return x;
    }();
    if (!mapped) {
      logging::debug(kTarget, "Photos.sqlite ZASSET row dropped", {{"error", mapped.error()}});
      ++dropped;
      continue;
    }
    Row6& x = *mapped;
    if (!x.uuid) {
      ++no_id;
      continue;
    }
    if (!x.filename) {
      ++no_name;
      continue;
    }
    out.push_back(RawAsset{std::move(*x.uuid), taken_at_text(x.date), std::move(*x.filename),
                           x.directory.value_or(""), coordinate(x.lat), coordinate(x.lon)});
  }
  if (dropped) {
    logging::warn(kTarget, "Photos.sqlite: rows dropped due to row-level mapping errors",
                  {{"dropped_rows", dropped}});
  }
  if (no_id)
    logging::warn(kTarget, "Photos.sqlite: rows skipped due to missing ZUUID",
                  {{"skipped", no_id}});
  if (no_name)
    logging::warn(kTarget, "Photos.sqlite: rows skipped due to missing ZFILENAME",
                  {{"skipped", no_name}});
  return out;
}

Result<std::unordered_map<std::string, std::string>> lookup_camera_roll_file_ids(
    const std::string& manifest_path, const std::vector<std::string>& relative_paths) {
  auto conn = QM_TRY(db::BackupFolder::open(fs::path(manifest_path).parent_path(),
                                            "Cannot open Manifest.db for gallery"));
  static const db::FileIdLookupTexts texts{
      .prepare = "Gallery manifest prepare",
      .query = "Gallery manifest query",
      .drops = db::RowDropLog::reader(
          "gallery_parser::lookup_camera_roll_file_ids", "Manifest.db gallery row dropped",
          "Manifest.db gallery batch: rows dropped due to row-level mapping errors"),
      .perf_target = "gallery",
      .perf = "[PERF] gallery manifest lookup",
  };
  return conn.file_ids(kCameraRollDomain, relative_paths, texts);
}

Result<std::vector<GalleryAssetDto>> parse(const std::string& backup_path,
                                           const std::optional<platform::LocalTime>& from,
                                           const std::optional<platform::LocalTime>& to) {
  const std::string manifest = (fs::path(backup_path) / "Manifest.db").string();
  auto photos = QM_TRY(gallery_photos_db::open(backup_path));
  if (!photos) {
    return AppError::parse(
        "Photos.sqlite not found in backup. The user may have iCloud Photos enabled with 'Optimize "
        "iPhone Storage' "
        "keeping the library off-device.");
  }
  const double lo = from ? bound_to_apple_seconds(*from) : 0.0;
  const double hi = to ? bound_to_apple_seconds(*to) : 0.0;
  auto raws = QM_TRY(extract_assets(photos->conn, lo, hi));
  photos.reset();
  logging::info(kTarget, "Extracted gallery assets from Photos.sqlite", {{"count", raws.size()}});
  if (raws.empty()) return std::vector<GalleryAssetDto>{};

  std::vector<std::string> candidates;
  candidates.reserve(raws.size() * 2);
  for (const auto& a : raws) {
    candidates.push_back(fmt::format("Media/{}/{}", a.directory, a.filename));
    candidates.push_back(fmt::format("{}/{}", a.directory, a.filename));
  }
  auto map = QM_TRY(lookup_camera_roll_file_ids(manifest, candidates));
  logging::info(kTarget, "Resolved gallery blob paths via Manifest.db",
                {{"resolved", map.size()}, {"candidates", candidates.size()}});

  std::vector<GalleryAssetDto> out;
  out.reserve(raws.size());
  std::vector<std::string> unresolved;
  std::size_t resolved = 0;
  platform::FilesInside backup_files(backup_path);
  for (std::size_t i = 0; i < raws.size(); ++i) {
    RawAsset& a = raws[i];
    // Found by the bytes of its name above; from here on the name is text, what the
    // upload sends and the stores keep.
    GalleryAssetDto d{std::move(a.asset_id),
                      std::nullopt,
                      std::move(a.taken_at),
                      platform::utf8_lossy(a.filename),
                      platform::utf8_lossy(a.directory),
                      std::nullopt,
                      std::nullopt,
                      0,
                      a.latitude,
                      a.longitude};
    auto it = map.find(candidates[2 * i]);
    if (it == map.end()) it = map.find(candidates[2 * i + 1]);
    if (it != map.end()) {
      const fs::path file = db::backup_file_path(backup_path, it->second);
      if (file_on_device(backup_files, file, d.filename)) {
        d.resolved_path = platform::utf8_lossy(file.string());
        d.file_root = backup_path;
      }
    }
    if (d.resolved_path) {
      ++resolved;
    } else {
      unresolved.push_back(std::move(a.filename));
    }
    out.push_back(std::move(d));
  }
  logging::info(kTarget, "Gallery asset resolution complete (unresolved likely iCloud-only)",
                {{"resolved", resolved}, {"unresolved", unresolved.size()}});
  if (!unresolved.empty()) diagnose_unresolved_sample(manifest, unresolved);
  return out;
}

bool file_on_device(platform::FilesInside& backup, const fs::path& file, std::string_view name) {
  const auto found = backup.regular_file(file);
  if (found) return true;
  if (found.error() == std::errc::no_such_file_or_directory) return false;
  logging::warn(kTarget,
                "Gallery file refused: not a regular file of the backup (a link?); counted as "
                "not on the device",
                {{"filename", platform::utf8_lossy(name)}});
  return false;
}

}  // namespace qm::gallery::gallery_parser
