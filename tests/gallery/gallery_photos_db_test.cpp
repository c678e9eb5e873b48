// Opening a backup's photo library: placement variants, the snapshot route for a
// library with pending write-ahead-log frames, the schema check, the join tables.
#include "gallery/gallery_photos_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "gallery/fixtures.h"
#include "parse/fixtures.h"
#include "support/test_env.h"

namespace qm::gallery {
namespace {
namespace fs = std::filesystem;
using gallery_photos_db::open_with_snapshot_root;

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::optional<JoinTable> expected_join(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return JoinTable{j["table"], j["collection_col"], j["asset_col"]};
}

struct Variant {
  const char* args;
};

class PhotosDbVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(PhotosDbVariants, OpensWhatTheGeneratorSaysAndResolvesJoins) {
  test::TempDir dir;
  auto fx = test::generate_photos(
      dir / "fx", std::string("--heic-source none --photos-count 12 ") + GetParam().args);
  const auto& p = fx.photos();
  auto got = open_with_snapshot_root(fx.root.string(), dir / "snap");
  if (!p["schema_error"].is_null()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), error::Kind::Parse);
    EXPECT_EQ(got.error().message(), p["schema_error"].get<std::string>());
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  if (p["opened_relative_path"].is_null()) {
    EXPECT_FALSE(got->has_value());
    return;
  }
  ASSERT_TRUE(got->has_value());
  PhotosDb& db = **got;
  std::map<std::string, std::int64_t> ents;
  for (auto& [k, v] : p["entities"].items()) ents[k] = v.get<std::int64_t>();
  EXPECT_EQ(db.entities, ents);
  EXPECT_EQ(db.album_asset_join(), expected_join(p["album_join"]));
  EXPECT_EQ(db.memory_asset_join(), expected_join(p["memory_join"]));
  // The rows the library holds, with the log applied when it has frames.
  auto n = db.conn.query_i64("SELECT COUNT(*) FROM ZASSET");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value_or(-1), p["rows_with_wal"].get<std::int64_t>());
  EXPECT_EQ(fs::exists(dir / "snap"), p["snapshot_route"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PhotosDbVariants,
    ::testing::Values(Variant{"--photos-wal none"}, Variant{"--photos-wal empty"},
                      Variant{"--photos-wal frames"},
                      Variant{"--photos-location library --photos-wal frames"},
                      Variant{"--photos-location both"}, Variant{"--photos-location missing"},
                      Variant{"--photos-location library-missing"},
                      Variant{"--photos-schema name-scan"}, Variant{"--photos-schema no-optional"},
                      Variant{"--photos-schema no-hidden-kind"}));

// A library with frames in its log, copied into the snapshot root.
struct WalLibrary {
  test::TempDir dir;
  test::PhotoFixture fx;
  fs::path snap;
  WalLibrary() {
    fx = test::generate_photos(dir / "fx",
                               "--heic-source none --photos-count 10 --photos-wal frames");
    snap = dir / "snap";
  }
  fs::path wal_file() const {
    const std::string id = fx.photos()["wal_file_id"];
    return fx.root / id.substr(0, 2) / id;
  }
};

TEST(PhotosDbSnapshot, UnchangedBackupReusesOneCopyAndAChangeReplacesIt) {
  WalLibrary lib;
  {
    auto a = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
    ASSERT_TRUE(a && a->has_value());
  }
  auto first = entries(lib.snap);
  ASSERT_EQ(first.size(), 1u);
  const fs::path folder = lib.snap / *first.begin();
  EXPECT_TRUE(fs::exists(folder / ".complete"));
  EXPECT_TRUE(fs::exists(folder / "Photos.sqlite-wal"));
  const auto stamp = fs::last_write_time(folder / "Photos.sqlite");
  test::write_file(lib.snap / "note.txt", "not a snapshot");
  {
    auto b = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
    ASSERT_TRUE(b && b->has_value());
  }
  EXPECT_EQ(fs::last_write_time(folder / "Photos.sqlite"), stamp) << "copied again";

  // The backup changes: a new folder, the old one pruned, the plain file kept.
  std::ofstream(lib.wal_file(), std::ios::app) << std::string(16, '\0');
  auto c = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
  ASSERT_TRUE(c) << c.error().message();
  auto now = entries(lib.snap);
  EXPECT_EQ(now.size(), 2u);
  EXPECT_TRUE(now.contains("note.txt"));
  EXPECT_FALSE(now.contains(*first.begin()));
}

TEST(PhotosDbSnapshot, HalfBuiltFolderIsRebuilt) {
  WalLibrary lib;
  {
    auto a = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
    ASSERT_TRUE(a && a->has_value());
  }
  const fs::path folder = lib.snap / *entries(lib.snap).begin();
  fs::remove(folder / ".complete");
  fs::resize_file(folder / "Photos.sqlite", 10);  // a crash mid-copy
  auto b = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->has_value());
  EXPECT_TRUE(fs::exists(folder / ".complete"));
  auto n = (*b)->conn.query_i64("SELECT COUNT(*) FROM ZASSET");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->value_or(-1), lib.fx.photos()["rows_with_wal"].get<std::int64_t>());
}

TEST(PhotosDbSnapshot, FolderStillReadIsNotPrunedByAnotherOpen) {
  WalLibrary lib;
  auto reader = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
  ASSERT_TRUE(reader && reader->has_value());
  const std::string in_use = *entries(lib.snap).begin();
  std::ofstream(lib.wal_file(), std::ios::app) << std::string(16, '\0');
  {
    auto other = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
    ASSERT_TRUE(other && other->has_value());
  }
  EXPECT_TRUE(entries(lib.snap).contains(in_use));
  // The first reader still reads its copy.
  auto n = (**reader).conn.query_i64("SELECT COUNT(*) FROM ZASSET");
  ASSERT_TRUE(n) << n.error().message;
  reader->reset();
  // Once nobody reads it, the next new state prunes it.
  std::ofstream(lib.wal_file(), std::ios::app) << std::string(16, '\0');
  auto third = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
  ASSERT_TRUE(third && third->has_value());
  EXPECT_FALSE(entries(lib.snap).contains(in_use));
}

TEST(PhotosDbSnapshot, ConcurrentOpensOfOneStateCopyOnce) {
  WalLibrary lib;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      auto r = open_with_snapshot_root(lib.fx.root.string(), lib.snap);
      if (r && r->has_value() && (**r).conn.query_i64("SELECT COUNT(*) FROM ZASSET")) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(entries(lib.snap).size(), 1u);
}

TEST(PhotosDbImmutable, OpensPathsWithSpecialCharacters) {
  test::TempDir dir;
  for (const char* name : {"x y.sqlite", "b%c.sqlite", "ü:1.sqlite"}) {
    const fs::path p = dir / name;
    {
      auto db = db::Database::open(p.string());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("CREATE TABLE t (a); INSERT INTO t VALUES (7);"));
    }
    auto ro = gallery_photos_db::open_immutable(db::ForeignDb{p.parent_path(), p});
    ASSERT_TRUE(ro) << name << ": " << ro.error().message;
    auto v = ro->query_i64("SELECT a FROM t");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value_or(0), 7) << name;
    EXPECT_FALSE(ro->exec("INSERT INTO t VALUES (8)")) << "immutable open must not write";
  }
}

TEST(PhotosDbHasColumn, AnswersFalseForMissingTablesAndColumns) {
  auto db = db::Database::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE ZASSET (Z_PK, ZUUID)"));
  EXPECT_TRUE(gallery_photos_db::has_column(*db, "ZASSET", "ZUUID"));
  EXPECT_FALSE(gallery_photos_db::has_column(*db, "ZASSET", "zuuid"));
  EXPECT_FALSE(gallery_photos_db::has_column(*db, "ZASSET", "ZKIND"));
  EXPECT_FALSE(gallery_photos_db::has_column(*db, "NOPE", "ZUUID"));
}

// Libraries of iOS 13 and older keep their photos in ZGENERICASSET: refused as a schema
// this program does not read, never taken for an empty library.
TEST(PhotosDbOpen, ALibraryOfIos13OrOlderIsRefusedAsUnsupported) {
  test::TempDir dir;
  const std::string id = "ab" + std::string(38, '0');
  parse::test::exec_sql(dir / "Manifest.db",
                        std::string(parse::test::kManifestSchema) +
                            "INSERT INTO Files (fileID, domain, relativePath, flags) VALUES ('" +
                            id + "', 'CameraRollDomain', 'Media/PhotoData/Photos.sqlite', 1);");
  fs::create_directories(dir / "ab");
  parse::test::exec_sql(dir / "ab" / id,
                        "CREATE TABLE ZGENERICASSET (Z_PK INTEGER PRIMARY KEY, ZUUID VARCHAR, "
                        "ZDATECREATED TIMESTAMP, ZFILENAME VARCHAR, ZDIRECTORY VARCHAR, "
                        "ZTRASHEDSTATE INTEGER, ZHIDDEN INTEGER, ZKIND INTEGER);"
                        "INSERT INTO ZGENERICASSET VALUES (1, 'u1', 600000000, 'IMG_0001.JPG', "
                        "'DCIM/100APPLE', 0, 0, 0);");
  auto r = open_with_snapshot_root(dir.path().string(), dir / "snap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Parse);
  EXPECT_TRUE(
      r.error().message().starts_with("Unsupported Photos library schema: ZASSET is missing"))
      << r.error().message();
}

// A library cut short (a copy that stopped half way) is said to be damaged, naming it:
// not taken for a schema this program does not read.
TEST(PhotosDbOpen, ALibraryCutShortIsDamagedNotUnsupported) {
  for (const char* wal : {"none", "empty"}) {
    SCOPED_TRACE(wal);
    test::TempDir dir;
    const auto fx = test::generate_photos(dir / "gen", std::string("--photos-wal ") + wal);
    const std::string id = fx.expected["photos"]["file_id"].get<std::string>();
    const fs::path library = fx.root / id.substr(0, 2) / id;
    fs::resize_file(library, fs::file_size(library) / 3);
    auto r = open_with_snapshot_root(fx.root.string(), dir / "snap");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Database);
    EXPECT_NE(r.error().message().find("Photos.sqlite"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("damaged or unreadable"), std::string::npos)
        << r.error().message();
  }
}

TEST(PhotosDbOpen, BackupWithoutManifestIsAnError) {
  test::TempDir dir;
  auto r = open_with_snapshot_root(dir.path().string(), dir / "snap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Database);
}

}  // namespace
}  // namespace qm::gallery
