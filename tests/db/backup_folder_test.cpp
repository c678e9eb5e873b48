#include "db/backup_folder.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "parse/fixtures.h"
#include "support/test_env.h"

namespace qm::db {
namespace {
namespace fs = std::filesystem;
using parse::test::exec_sql;
using parse::test::field_text;

struct ManifestFixture {
  qm::test::TempDir dir;
  fs::path manifest = BackupFolder::manifest_path(dir.path());
  ManifestFixture() {
    EXPECT_EQ(manifest, dir / "Manifest.db");
    exec_sql(manifest, parse::test::kManifestSchema);
    exec_sql(
        manifest,
        "INSERT INTO Files VALUES "
        "('3d0d7e5fb2ce288813306e4d4636395e047a3d28','HomeDomain','Library/SMS/sms.db',1,NULL);"
        "INSERT INTO Files VALUES "
        "('ab12cd','MediaDomain','Library/SMS/Attachments/a/IMG_1.HEIC',1,NULL);"
        "INSERT INTO Files VALUES (NULL,'HomeDomain','Library/Broken',1,NULL);"
        "INSERT INTO Files VALUES ('../../etc','HomeDomain','Library/Evil',1,NULL);");
  }
  BackupFolder open() {
    auto b = BackupFolder::open(dir.path());
    EXPECT_TRUE(b) << b.error().message();
    return std::move(b).value();
  }
};

TEST(BackupFolder, SingleLookup) {
  ManifestFixture f;
  BackupFolder b = f.open();
  auto id = b.file_id("HomeDomain", "Library/SMS/sms.db");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "3d0d7e5fb2ce288813306e4d4636395e047a3d28");

  struct Case {
    const char* domain;
    const char* path;
  };
  // Not listed, wrong domain, and a file id that would leave the backup folder: none.
  for (auto c : {Case{"HomeDomain", "Library/Nothing"}, Case{"MediaDomain", "Library/SMS/sms.db"},
                 Case{"HomeDomain", "Library/Evil"}}) {
    auto none = b.file_id(c.domain, c.path);
    ASSERT_TRUE(none) << c.path;
    EXPECT_EQ(*none, std::nullopt) << c.path;
  }
  auto null_id = b.file_id("HomeDomain", "Library/Broken");
  ASSERT_FALSE(null_id);
  EXPECT_TRUE(null_id.error().message().starts_with("Manifest query: "))
      << null_id.error().message();
  EXPECT_EQ(null_id.error().kind(), error::Kind::Database);
}

TEST(BackupFolder, MissingManifestIsAnOpenErrorAndNotCreated) {
  qm::test::TempDir dir;
  fs::path missing = dir / "Manifest.db";
  auto r = BackupFolder::open(dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Cannot open Manifest.db: ")) << r.error().message();
  EXPECT_STREQ(r.error().code(), "db.unspecified");
  EXPECT_FALSE(fs::exists(missing));
}

TEST(BackupFolder, StoredFilePlace) {
  struct Case {
    const char* id;
    const char* want;
  };
  for (auto c : {Case{"ab12cd", "R/ab/ab12cd"}, Case{"a", "R/a/a"},
                 Case{"3d0d7e5fb2ce288813306e4d4636395e047a3d28",
                      "R/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28"}}) {
    EXPECT_EQ(backup_file_path("R", c.id), fs::path(c.want)) << c.id;
  }
}

TEST(BackupFolder, BatchLookupChunksAndSkipsBadRows) {
  ManifestFixture f;
  std::string sql = "BEGIN;";
  std::vector<std::string> paths;
  for (int i = 0; i < 1001; ++i) {
    std::string p = "Library/SMS/Attachments/p" + std::to_string(i);
    paths.push_back(p);
    if (i % 2 == 0)
      sql += "INSERT INTO Files VALUES ('f" + std::to_string(i) + "','MediaDomain','" + p +
             "',1,NULL);";
  }
  // Same path in another domain is not found; a NULL file id row is skipped.
  sql += "INSERT INTO Files VALUES ('h1','HomeDomain','Library/SMS/Attachments/p1',1,NULL);";
  sql += "INSERT INTO Files VALUES (NULL,'MediaDomain','Library/SMS/Attachments/p3',1,NULL);";
  sql += "COMMIT;";
  exec_sql(f.manifest, sql);
  paths.push_back(paths[0]);  // a path given twice gives one entry

  BackupFolder b = f.open();
  logging::Capture cap;
  auto map = b.attachment_file_ids(paths);
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(map->size(), 501u);  // p0, p2, ... p1000
  EXPECT_EQ(map->at("Library/SMS/Attachments/p1000"), "f1000");
  EXPECT_EQ(map->count("Library/SMS/Attachments/p1"), 0u);
  EXPECT_EQ(map->count("Library/SMS/Attachments/p3"), 0u);
  auto perf = cap.find("[PERF] manifest attachment lookup");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(field_text(perf[0], "paths"), "1002");
  EXPECT_EQ(field_text(perf[0], "found"), "501");
  EXPECT_EQ(cap.find("rows dropped due to row-level mapping errors").size(), 1u);
}

TEST(BackupFolder, BatchLookupOfNothing) {
  ManifestFixture f;
  BackupFolder b = f.open();
  logging::Capture cap;
  auto map = b.attachment_file_ids({});
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->empty());
  auto perf = cap.find("[PERF] manifest attachment lookup");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(field_text(perf[0], "paths"), "0");
  EXPECT_EQ(field_text(perf[0], "found"), "0");
}

TEST(BackupFolder, OneConnectionServesEveryLookup) {
  ManifestFixture f;
  BackupFolder b = f.open();
  // The manifest goes away after the open: later lookups still answer from the open file.
  fs::remove(f.manifest);
  auto path = b.file_path("HomeDomain", "Library/SMS/sms.db");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, backup_file_path(f.dir.path(), "3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
  auto none = b.file_path("HomeDomain", "Library/Nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto map = b.attachment_file_ids({"Library/SMS/Attachments/a/IMG_1.HEIC"});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("Library/SMS/Attachments/a/IMG_1.HEIC"), "ab12cd");
}

}  // namespace
}  // namespace qm::db
