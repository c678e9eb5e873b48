#include "db/cache_db.h"

#include <gtest/gtest.h>

#include "app/cache_migration.h"
#include "support/test_env.h"

namespace qm::db {
namespace {
namespace fs = std::filesystem;

Database open_at(const fs::path& p) {
  auto db = open_cache_db(p.string(), "cache DB");
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return std::move(db).value();
}

bool has_table(Database& db, const std::string& name) {
  auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  st->bind(1, name);
  EXPECT_TRUE(st->step().value());
  return sqlite3_column_int64(st->raw(), 0) > 0;
}

std::int64_t user_version(Database& db) {
  return db.query_i64("PRAGMA user_version").value().value();
}

TEST(CacheMigration, StepsByVersionFound) {
  struct Case {
    int version;  // -1: no file at all
    bool synced_kept;
    bool failed_kept;
    int version_after;
  };
  const Case cases[] = {
      {-1, false, false, 6}, {0, false, false, 6}, {4, false, false, 6},
      {5, true, false, 6},   {6, true, true, 6},   {9, true, true, 9},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path path = dir / "quillmark.db";
    if (c.version >= 0) {
      Database db = open_at(path);
      ASSERT_TRUE(
          db.exec("CREATE TABLE gallery_synced_assets(id TEXT); INSERT INTO gallery_synced_assets "
                  "VALUES('a');"
                  "CREATE TABLE gallery_failed_media(id TEXT);"
                  "CREATE TABLE uploaded_attachments(x); CREATE TABLE wa_uploaded_media(x);"
                  "CREATE TABLE im_checkpoint(k TEXT); PRAGMA user_version = " +
                  std::to_string(c.version) + ";"));
    }
    logging::Capture cap;
    app::drop_legacy_upload_dedup_tables(path.string());
    Database db = open_at(path);
    EXPECT_FALSE(has_table(db, "uploaded_attachments")) << c.version;
    EXPECT_FALSE(has_table(db, "wa_uploaded_media")) << c.version;
    if (c.version >= 0) {
      EXPECT_TRUE(has_table(db, "im_checkpoint")) << c.version;
      EXPECT_EQ(has_table(db, "gallery_synced_assets"), c.synced_kept) << c.version;
      EXPECT_EQ(has_table(db, "gallery_failed_media"), c.failed_kept) << c.version;
    }
    EXPECT_EQ(user_version(db), c.version_after) << c.version;
    auto bumped = cap.find("cache DB user_version bumped");
    EXPECT_EQ(bumped.size(), c.version < 6 ? 1u : 0u) << c.version;
    if (c.version == -1) {
      // A new file has neither gallery table: both counts are -1.
      auto synced = cap.find("one-shot gallery_synced_assets wipe: ok");
      ASSERT_EQ(synced.size(), 1u);
      EXPECT_EQ(logging::value_text(*logging::field(synced[0], "dropped_rows")), "-1");
    }
    if (c.version == 4) {
      auto synced = cap.find("one-shot gallery_synced_assets wipe: ok");
      ASSERT_EQ(synced.size(), 1u);
      EXPECT_EQ(logging::value_text(*logging::field(synced[0], "dropped_rows")), "1");
    }
  }
}

TEST(CacheMigration, UnopenableFileIsLoggedAndSkipped) {
  test::TempDir dir;
  logging::Capture cap;
  app::drop_legacy_upload_dedup_tables((dir / "missing-folder" / "x.db").string());
  EXPECT_EQ(
      cap.find("drop_legacy_upload_dedup_tables: cannot open cache DB; skipping migration").size(),
      1u);
}

TEST(CacheDb, AddColumnIfMissing) {
  test::TempDir dir;
  Database db = open_at(dir / "c.db");
  ASSERT_TRUE(db.exec("CREATE TABLE im_checkpoint(chat TEXT, run_in_progress INTEGER)"));
  logging::Capture cap;
  // Present: the statement is not run (it would fail if it were).
  EXPECT_TRUE(add_column_if_missing(db, "im_checkpoint", "run_in_progress", "THIS IS NOT SQL"));
  EXPECT_TRUE(cap.records().empty());
  // Missing: added and logged.
  EXPECT_TRUE(add_column_if_missing(
      db, "im_checkpoint", "cursor",
      "ALTER TABLE im_checkpoint ADD COLUMN cursor INTEGER NOT NULL DEFAULT 0"));
  EXPECT_EQ(cap.find("added missing column on legacy table").size(), 1u);
  // Another connection won the race: the duplicate is success.
  EXPECT_TRUE(add_column_if_missing(db, "im_checkpoint", "other",
                                    "ALTER TABLE im_checkpoint ADD COLUMN cursor INTEGER"));
  auto bad =
      add_column_if_missing(db, "im_checkpoint", "x", "ALTER TABLE nope ADD COLUMN x INTEGER");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Database);
  EXPECT_EQ(bad.error().message().rfind("im_checkpoint ALTER (x): ", 0), 0u)
      << bad.error().message();
}

TEST(CacheDb, OpenFailuresAndPath) {
  test::TempDir dir;
  test::write_file(dir / "blocker", "x");
  auto folder_fail = open_cache_db((dir / "blocker" / "sub" / "q.db").string(), "WA cache DB");
  ASSERT_FALSE(folder_fail);
  EXPECT_EQ(folder_fail.error().kind(), error::Kind::Io);
  EXPECT_STREQ(folder_fail.error().code(), "io.unspecified");
  EXPECT_EQ(folder_fail.error().message().rfind("Cannot create cache dir ", 0), 0u);

  fs::create_directories(dir / "adir.db");
  auto open_fail = open_cache_db((dir / "adir.db").string(), "WA cache DB");
  ASSERT_FALSE(open_fail);
  EXPECT_EQ(open_fail.error().kind(), error::Kind::Database);
  EXPECT_EQ(open_fail.error().message().rfind("Cannot open WA cache DB: ", 0), 0u);

  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto path = cache_db_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir / "cfg" / "com.harborvale.quillmark" / "quillmark.db").string());
  EXPECT_TRUE(fs::is_directory(dir / "cfg" / "com.harborvale.quillmark"));
  test::ScopedEnv nocfg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv nohome("HOME", std::nullopt);
  auto none = cache_db_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no data dir on this platform");
}

TEST(LoggedRowsTest, SkipsAndCountsBadRows) {
  test::TempDir dir;
  Database db = open_at(dir / "r.db");
  ASSERT_TRUE(db.exec(
      "CREATE TABLE t(id INTEGER, name); INSERT INTO t VALUES (1,'a'),(2,x'00ff'),(3,'c');"));
  auto map = [](const Row& r) -> platform::Expected<std::string, std::string> {
    auto id = QM_TRY(r.i64(0));
    auto name = QM_TRY(r.text(1));
    return std::to_string(id) + name;
  };
  {
    logging::Capture cap;
    auto st = db.prepare("SELECT id, name FROM t ORDER BY id");
    auto rows = LoggedRows<std::string>::logged(*st, "test ctx", map);
    EXPECT_EQ(rows, (std::vector<std::string>{"1a", "3c"}));
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, logging::Level::Debug);
    EXPECT_EQ(recs[0].message, "row dropped");
    EXPECT_EQ(recs[1].level, logging::Level::Warn);
    EXPECT_EQ(logging::value_text(*logging::field(recs[1], "dropped")), "1");
    EXPECT_EQ(logging::value_text(*logging::field(recs[1], "kept")), "2");
  }
  {
    logging::Capture cap;
    auto st = db.prepare("SELECT id, 'x' FROM t ORDER BY id");
    EXPECT_EQ(LoggedRows<std::string>::logged(*st, "ok", map).size(), 3u);
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST(LoggedRowsTest, ReaderTextsAndFields) {
  test::TempDir dir;
  Database db = open_at(dir / "f.db");
  ASSERT_TRUE(
      db.exec("CREATE TABLE t(v); INSERT INTO t VALUES ('ok'), (CAST(x'c0af' AS TEXT)), (7);"));
  logging::Capture cap;
  auto st = db.prepare("SELECT v FROM t ORDER BY rowid");
  auto rows = LoggedRows<std::string>::logged(
      *st,
      RowDropLog::reader("extract_things", "things: row dropped", "things: dropped in all", true),
      [](const Row& r) { return r.utf8(0); });
  EXPECT_EQ(rows, (std::vector<std::string>{"ok"}));
  auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].target, "parse");
  EXPECT_EQ(recs[0].message, "things: row dropped");
  EXPECT_EQ(logging::value_text(*logging::field(recs[0], "error")), "column 0: invalid UTF-8");
  EXPECT_EQ(logging::value_text(*logging::field(recs[0], "error_code")), "parse.row_drop");
  EXPECT_EQ(logging::value_text(*logging::field(recs[1], "dropped_so_far")), "2");
  EXPECT_EQ(logging::value_text(*logging::field(recs[1], "error")),
            "column 0 (v): expected text, found integer");
  EXPECT_EQ(recs[2].target, "im_diag");
  EXPECT_EQ(recs[2].message, "things: dropped in all");
  EXPECT_EQ(logging::value_text(*logging::field(recs[2], "total_rows")), "3");
}

TEST(SqliteLayer, StrictReadsOfEachStorageClass) {
  test::TempDir dir;
  Database db = open_at(dir / "s.db");
  auto st = db.prepare("SELECT 5, NULL, 4294967296, x'0102', 'text', CAST(x'ff' AS TEXT)");
  ASSERT_TRUE(st && *st->step());
  const Row r = st->row();
  EXPECT_EQ(*r.opt_i32(0), std::optional<std::int32_t>(5));
  EXPECT_EQ(*r.opt_i32(1), std::nullopt);
  EXPECT_EQ(r.opt_i32(2).error(), "column 2 (4294967296): expected 32-bit integer, found integer");
  auto blob = r.opt_blob_view(3);
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ((*blob)->size(), 2u);
  EXPECT_EQ(*r.opt_blob_view(1), std::nullopt);
  EXPECT_FALSE(r.opt_blob_view(4));
  EXPECT_EQ(*r.utf8(4), "text");
  EXPECT_EQ(*r.text(5), "\xff");  // the plain read takes any text
  EXPECT_FALSE(r.utf8(5));
  EXPECT_FALSE(r.opt_utf8(5));
  EXPECT_FALSE(r.utf8(1));  // NULL is not text
  EXPECT_EQ(*r.opt_utf8(1), std::nullopt);
}

// Allocations keep no statistics, whose one lock every connection's allocations would
// otherwise share: with statistics on, an open connection always shows memory in use.
TEST(SqliteLayer, AllocationsKeepNoProcessWideStatistics) {
  test::TempDir dir;
  Database db = open_at(dir / "m.db");
  ASSERT_TRUE(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES (zeroblob(100000));"));
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

TEST(SqliteLayer, FailedBindIsReportedByTheNextStep) {
  test::TempDir dir;
  Database db = open_at(dir / "b.db");
  auto st = db.prepare("SELECT ?1");
  ASSERT_TRUE(st);
  st->bind(1, 7).bind(2, "no such parameter");
  ASSERT_TRUE(st->bind_error());
  EXPECT_EQ(st->bind_error()->code, SQLITE_RANGE);
  auto stepped = st->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().code, SQLITE_RANGE);
  EXPECT_FALSE(st->run());
  ASSERT_TRUE(st->reset());  // a reset clears the bindings and the failure
  st->bind(1, 9);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->row().i64(0), 9);
}

TEST(SqliteLayer, CancelledTokenInterruptsLongQuery) {
  test::TempDir dir;
  Database db = open_at(dir / "i.db");
  platform::CancellationToken t;
  db.interrupt_on(t);
  Database moved = std::move(db);  // the handler must survive a move
  t.cancel();
  auto r = moved.query_i64(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 100000000) SELECT "
      "COUNT(*) FROM c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_INTERRUPT);
}

TEST(SqliteLayer, FileUriEscapesSpecialCharacters) {
  EXPECT_EQ(file_uri("/a b/c?d#e%.db", "immutable=1"), "file:/a%20b/c%3Fd%23e%25.db?immutable=1");
  test::TempDir dir;
  fs::path odd = dir / "we?ird #name.db";
  {
    Database db = open_at(odd);
    ASSERT_TRUE(db.exec("CREATE TABLE t(x)"));
  }
  auto ro = Database::open(file_uri(odd, "mode=ro"), OpenOptions{.read_only = true, .uri = true});
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->exec("INSERT INTO t VALUES (1)"));
}

}  // namespace
}  // namespace qm::db
