// Opening a backup's photo library: placement variants, the snapshot route for a
// library with pending write-ahead-log frames, the schema check, the join tables.
#include "gallery/gallery_photos_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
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

// A library that is listed but cannot be read is said to be so, naming it and why:
// never taken for a library kept in iCloud (absent), nor a damaged one for a schema this
// program does not read. Libraries of iOS 13 and older keep their photos in
// ZGENERICASSET: refused as a schema this program does not read, never taken for an
// empty library.
TEST(PhotosDbOpen, ALibraryThatIsThereButUnreadableIsNamedWithItsReason) {
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto bytes = [](std::string content) {
    return [content](const fs::path& p) { test::write_file(p, content); };
  };
  const auto cut_short = [](const fs::path& saved) {
    return [saved](const fs::path& p) {
      fs::copy_file(saved, p);
      fs::resize_file(p, fs::file_size(p) / 3);
    };
  };
  const auto link_to_copy = [](const fs::path& saved, const fs::path& outside) {
    return [saved, outside](const fs::path& p) {
      fs::copy_file(saved, outside, fs::copy_options::overwrite_existing);
      fs::create_symlink(outside, p);
    };
  };
  const auto ios13 = [](const fs::path& p) { parse::test::exec_sql(p, test::kIos13PhotosSchema); };
  for (const char* wal : {"none", "empty"}) {
    SCOPED_TRACE(wal);
    test::TempDir dir;
    const auto fx = test::generate_photos(dir / "gen", std::string("--photos-wal ") + wal);
    const std::string id = fx.expected["photos"]["file_id"].get<std::string>();
    const fs::path library = fx.root / id.substr(0, 2) / id;
    const fs::path saved = dir / "saved.sqlite";
    fs::rename(library, saved);
    struct Case {
      const char* name;
      std::function<void(const fs::path&)> plant;
      error::Kind kind;
      const char* says;
    };
    const Case cases[] = {
        {"a link to a library elsewhere", link_to_copy(saved, dir / "outside.sqlite"),
         error::Kind::Database, "Cannot open Photos.sqlite: it is a link, which is not followed"},
        {"a FIFO", fifo, error::Kind::Database,
         "Cannot open Photos.sqlite: it is not a regular file"},
        {"zero bytes", bytes(""), error::Kind::Database,
         "Cannot open Photos.sqlite: damaged or unreadable: the file is empty"},
        {"noise", bytes(std::string(3000, 'z')), error::Kind::Database,
         "Cannot open Photos.sqlite: damaged or unreadable"},
        {"cut short", cut_short(saved), error::Kind::Database,
         "Cannot open Photos.sqlite: damaged or unreadable"},
        {"a library of iOS 13", ios13, error::Kind::Parse,
         "Unsupported Photos library schema: it has no ZASSET table, as libraries of iOS 13 "
         "and older don't."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.plant(library);
      auto answered = test::answered_in_time(
          [&] { return open_with_snapshot_root(fx.root.string(), dir / "snap"); }, library);
      ASSERT_TRUE(answered);
      auto& r = *answered;
      EXPECT_FALSE(r) << "opened, or taken for a backup without a library";
      if (!r) {
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
      }
      fs::remove(library);
    }
    fs::rename(saved, library);
    auto opened = open_with_snapshot_root(fx.root.string(), dir / "snap");
    ASSERT_TRUE(opened && opened->has_value()) << "the library itself reads";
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
