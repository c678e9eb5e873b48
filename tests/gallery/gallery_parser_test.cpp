// The gallery photo reader against generated libraries, and the capture-time, bound
// and location rules on their own.
#include "gallery/gallery_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "gallery/fixtures.h"
#include "gallery/gallery_albums.h"
#include "support/test_env.h"

namespace qm::gallery {
namespace {
namespace fs = std::filesystem;
using namespace gallery_parser;

std::optional<double> opt_num(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<double>();
}

void expect_assets(const std::vector<GalleryAssetDto>& got, const nlohmann::json& exp,
                   const fs::path& root) {
  ASSERT_EQ(got.size(), exp.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& e = exp[i];
    const auto& g = got[i];
    SCOPED_TRACE(g.asset_id + " " + e["odd"].get<std::string>());
    EXPECT_EQ(g.asset_id, e["asset_id"].get<std::string>());
    EXPECT_EQ(g.taken_at, e["taken_at"].get<std::string>());
    EXPECT_EQ(g.filename, e["filename"].get<std::string>());
    EXPECT_EQ(g.directory, e["directory"].get<std::string>());
    EXPECT_EQ(g.latitude, opt_num(e["latitude"]));
    EXPECT_EQ(g.longitude, opt_num(e["longitude"]));
    if (e["resolved_file_id"].is_null()) {
      EXPECT_EQ(g.resolved_path, std::nullopt);
    } else {
      const std::string id = e["resolved_file_id"];
      EXPECT_EQ(g.resolved_path, (root / id.substr(0, 2) / id).string());
    }
    EXPECT_EQ(g.sha256, std::nullopt);
    EXPECT_EQ(g.file_size, 0u);
  }
}

class ParserVariants : public ::testing::TestWithParam<const char*> {};

TEST_P(ParserVariants, ReturnsTheExpectedPhotosInOrder) {
  test::TempDir dir;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto fx = test::generate_photos(
      dir / "fx", std::string("--heic-source none --photos-count 40 ") + GetParam());
  const auto& p = fx.photos();
  auto got = parse(fx.root.string(), std::nullopt, std::nullopt);
  if (!p["schema_error"].is_null()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), p["schema_error"].get<std::string>());
    return;
  }
  if (p["opened_relative_path"].is_null()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), error::Kind::Parse);
    EXPECT_EQ(got.error().message(), p["not_found_error"].get<std::string>());
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  expect_assets(*got, p["assets"], fx.root);
}

INSTANTIATE_TEST_SUITE_P(Variants, ParserVariants,
                         ::testing::Values("--odd-rows", "--photos-wal frames --odd-rows",
                                           "--photos-wal empty", "--photos-location library",
                                           "--photos-location both", "--photos-location missing",
                                           "--photos-location library-missing",
                                           "--photos-schema name-scan",
                                           "--photos-schema no-optional --odd-rows",
                                           "--photos-schema no-hidden-kind"));

TEST(ParserWindow, KeepsPhotosInsideBothInclusiveBoundsAndUndatedOnes) {
  test::TempDir dir;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto fx = test::generate_photos(dir / "fx", "--heic-source none --photos-count 40");
  const auto& all = fx.photos()["assets"];
  ASSERT_GE(all.size(), 10u);
  // Bounds exactly at the 3rd and the 8th dated photo.
  std::vector<std::string> dated;
  for (const auto& a : all) {
    if (a["taken_at"] != kNoDateText) dated.push_back(a["taken_at"]);
  }
  ASSERT_GE(dated.size(), 8u);
  auto whole = [](const std::string& t) { return t.substr(0, 19); };
  auto lo = platform::parse_naive_datetime(whole(dated[2]));
  auto hi = platform::parse_naive_datetime(whole(dated[7]));
  ASSERT_TRUE(lo && hi);
  auto got = parse(fx.root.string(), *lo, *hi);
  ASSERT_TRUE(got) << got.error().message();
  nlohmann::json exp = nlohmann::json::array();
  for (const auto& a : all) {
    const std::string t = a["taken_at"];
    // Bounds drop fractions: the upper bound's second counts up to its start.
    const bool undated = t == kNoDateText;
    if (undated || (whole(t) >= whole(dated[2]) && (t <= whole(dated[7]) + ".000")))
      exp.push_back(a);
  }
  expect_assets(*got, exp, fx.root);
}

TEST(ParserTimes, CaptureTimeText) {
  struct Case {
    std::optional<double> in;
    const char* out;
  };
  const Case cases[] = {
      {std::nullopt, kNoDateText},
      {0.0, kNoDateText},
      {-5.0, kNoDateText},
      {std::numeric_limits<double>::infinity(), kNoDateText},
      {std::nan(""), kNoDateText},
      {1e300, kNoDateText},
      {700000000.5, "2023-03-08T20:26:40.500"},
      {700000000.9996, "2023-03-08T20:26:40.999"},
      {700000000.0, "2023-03-08T20:26:40.000"},
      {0.001, "2001-01-01T00:00:00.001"},
  };
  for (const auto& c : cases) EXPECT_EQ(taken_at_text(c.in), c.out) << (c.in ? *c.in : -1);
}

TEST(ParserTimes, BoundsBecomeAppleSeconds) {
  auto at = [](const char* t) {
    return bound_to_apple_seconds(*platform::parse_naive_datetime(t));
  };
  EXPECT_EQ(at("2024-01-01T00:00:00"), 725760000.0);
  EXPECT_EQ(at("2024-01-31T23:59:59"), 728438399.0);
  EXPECT_EQ(at("2024-01-31T23:59:59.900"), 728438399.0);
  EXPECT_EQ(at("2001-01-01T00:00:00"), 0.0);
}

TEST(ParserLocation, MinusOneEightyMeansNoLocation) {
  EXPECT_EQ(coordinate(-180.0), std::nullopt);
  EXPECT_EQ(coordinate(std::nullopt), std::nullopt);
  EXPECT_EQ(coordinate(12.5), 12.5);
  EXPECT_EQ(coordinate(-179.9999), -179.9999);
}

// A hand-made library for the row rules: missing ids and names, mapping errors,
// integer dates, NULL states.
TEST(ParserRows, SkipsAndCountsBadRows) {
  auto db = db::Database::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(R"(
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZUUID, ZDATECREATED, ZFILENAME, ZDIRECTORY, ZTRASHEDSTATE, ZHIDDEN,
  ZKIND, ZLATITUDE, ZLONGITUDE, ZVISIBILITYSTATE, ZBUNDLESCOPE);
INSERT INTO ZASSET VALUES (1, 'A', 700000000, 'a.JPG', 'DCIM', 0, 0, 0, -180, 12.5, NULL, NULL);
INSERT INTO ZASSET VALUES (2, NULL, 1, 'b.JPG', 'DCIM', 0, 0, 0, NULL, NULL, 0, 0);
INSERT INTO ZASSET VALUES (3, 'C', 2, NULL, 'DCIM', 0, 0, 0, NULL, NULL, 0, 0);
INSERT INTO ZASSET VALUES (4, 'D', 'soon', 'd.JPG', 'DCIM', 0, 0, 0, NULL, NULL, 0, 0);
INSERT INTO ZASSET VALUES (5, 'E', 3, 'e.JPG', NULL, NULL, 0, 0, NULL, NULL, 0, 0);
INSERT INTO ZASSET VALUES (6, 'F', 4, 'f.JPG', NULL, 0, NULL, 0, NULL, NULL, 0, 0);
INSERT INTO ZASSET VALUES (7, 'G', 5, 'g.MOV', NULL, 0, 0, 1, NULL, NULL, 0, 0);
INSERT INTO ZASSET VALUES (8, 'H', 6, 'h.JPG', NULL, 1, 0, 0, NULL, NULL, 0, 0);
INSERT INTO ZASSET VALUES (9, 'I', 7, 'i.JPG', NULL, 0, 0, 0, NULL, NULL, 2, 0);
INSERT INTO ZASSET VALUES (10, 'J', 8, 'j.JPG', NULL, 0, 0, 0, NULL, NULL, 0, 1);
INSERT INTO ZASSET VALUES (11, 'K', NULL, 'k.JPG', NULL, 0, 0, 0, NULL, NULL, NULL, NULL);
)"));
  auto got = extract_assets(*db, 0, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].asset_id, "K");  // undated first
  EXPECT_EQ((*got)[0].directory, "");
  EXPECT_EQ((*got)[1].asset_id, "A");
  EXPECT_EQ((*got)[1].taken_at, "2023-03-08T20:26:40.000");
  EXPECT_EQ((*got)[1].latitude, std::nullopt);
  EXPECT_EQ((*got)[1].longitude, 12.5);
}

// A photo's file name and folder are the bytes the library and the manifest hold: the
// photo is found by them, and named in text from then on (a byte that is not UTF-8
// becomes U+FFFD), the name the upload sends.
TEST(ParserRows, ANameThatIsNotUtf8IsFoundByItsBytes) {
  test::TempDir dir;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto fx =
      test::generate_photos(dir / "fx", "--heic-source none --photos-count 4 --photos-wal none");
  nlohmann::json target;
  for (const auto& a : fx.photos()["assets"]) {
    if (!a["resolved_file_id"].is_null()) {
      target = a;
      break;
    }
  }
  ASSERT_FALSE(target.is_null());
  const std::string uuid = target["asset_id"], name = target["filename"];
  const std::string folder = target["directory"], id = target["resolved_file_id"];
  auto run = [](const fs::path& file, const std::string& sql) {
    auto db = db::Database::open(file.string(), db::OpenOptions{.create = false});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql)) << sql;
  };
  const std::string library_id = fx.photos()["file_id"];
  run(fx.root / library_id.substr(0, 2) / library_id,
      "UPDATE ZASSET SET ZFILENAME = CAST(X'E9' AS TEXT) || ZFILENAME, ZDIRECTORY = ZDIRECTORY || "
      "CAST(X'E9' AS TEXT) WHERE ZUUID = '" +
          uuid + "'");
  run(fx.root / "Manifest.db", "UPDATE Files SET relativePath = 'Media/" + folder +
                                   "' || CAST(X'E9' AS TEXT) || '/' || "
                                   "CAST(X'E9' AS TEXT) || '" +
                                   name + "' WHERE fileID = '" + id + "'");

  auto got = parse(fx.root.string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  const auto it = std::find_if(got->begin(), got->end(),
                               [&](const GalleryAssetDto& a) { return a.asset_id == uuid; });
  ASSERT_NE(it, got->end());
  EXPECT_EQ(it->filename, "\xEF\xBF\xBD" + name);
  EXPECT_EQ(it->directory, folder + "\xEF\xBF\xBD");
  EXPECT_EQ(it->resolved_path, (fx.root / id.substr(0, 2) / id).string());

  // The chooser offers the same photo, under the same name, and an album whose title holds
  // such a byte under its title with the byte replaced.
  auto listed = gallery_albums::list_assets_for_album(fx.root.string(), "__all__", std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  const auto offered = std::find_if(listed->begin(), listed->end(),
                                    [&](const auto& a) { return a.asset_id == uuid; });
  ASSERT_NE(offered, listed->end()) << "the chooser lists the photo";
  EXPECT_EQ(offered->filename, it->filename);
  EXPECT_EQ(offered->resolved_path, it->resolved_path);
  auto albums = gallery_albums::list_albums(fx.root.string());
  ASSERT_TRUE(albums) << albums.error().message();
  std::string titled;
  for (const auto& a : *albums)
    if (!a.album_id.empty() && std::isdigit(static_cast<unsigned char>(a.album_id[0])))
      titled = a.title;  // an album of ZGENERICALBUM, not a memory, an event or a folder
  ASSERT_FALSE(titled.empty()) << "the library has an album of its own";
  run(fx.root / library_id.substr(0, 2) / library_id,
      "UPDATE ZGENERICALBUM SET ZTITLE = ZTITLE || CAST(X'E9' AS TEXT) WHERE ZTITLE = '" + titled +
          "'");
  albums = gallery_albums::list_albums(fx.root.string());
  ASSERT_TRUE(albums) << albums.error().message();
  EXPECT_TRUE(std::any_of(albums->begin(), albums->end(), [&](const auto& a) {
    return a.title == titled + "\xEF\xBF\xBD";
  })) << "the album is listed under its title";
}

TEST(ParserManifest, LooksUpInStatementsOf500Paths) {
  test::TempDir dir;
  const fs::path manifest = dir / "Manifest.db";
  {
    auto db = db::Database::open(manifest.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                 "flags INTEGER, "
                 "file BLOB)"));
    ASSERT_TRUE(db->exec("BEGIN"));
    auto st = db->prepare("INSERT INTO Files VALUES (?1, ?2, ?3, 1, NULL)");
    ASSERT_TRUE(st);
    for (int i = 0; i < 1001; ++i) {
      (void)st->reset();
      st->bind(1, "id" + std::to_string(i))
          .bind(2, i == 7 ? "MediaDomain" : "CameraRollDomain")
          .bind(3, "Media/DCIM/" + std::to_string(i));
      ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(db->exec("COMMIT"));
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 1001; ++i) paths.push_back("Media/DCIM/" + std::to_string(i));
  paths.push_back("Media/DCIM/absent");
  auto map = lookup_camera_roll_file_ids(manifest.string(), paths);
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->size(), 1000u);  // the other domain's row is not ours
  EXPECT_EQ(map->at("Media/DCIM/1000"), "id1000");
  EXPECT_FALSE(map->contains("Media/DCIM/7"));
  auto empty = lookup_camera_roll_file_ids(manifest.string(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = lookup_camera_roll_file_ids((dir / "none" / "Manifest.db").string(), {"x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Cannot open Manifest.db for gallery: "));
}

}  // namespace
}  // namespace qm::gallery
