// Another program's database is read only through the one check, through the very file
// that was checked: never a link, never outside its folder, never anything that can
// block; a file that is no database, or a damaged one, is said to be so.
#include "db/foreign_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parse/fixtures.h"
#include "support/test_env.h"

namespace qm::db {
namespace {
namespace fs = std::filesystem;
using parse::test::exec_sql;

std::string read_one(Database& conn) {
  auto st = conn.prepare("SELECT v FROM t");
  if (!st) return "prepare: " + st.error().message;
  auto more = st->step();
  if (!more || !*more) return "no row";
  return st->row().text(0).value_or("?");
}

struct ForeignFolder : ::testing::Test {
  qm::test::TempDir dir;
  fs::path root = dir / "backup";
  fs::path db = root / "ab" / "abcdef";
  void SetUp() override {
    fs::create_directories(root / "ab");
    fs::create_directories(dir / "elsewhere");
    exec_sql(db, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('inside');");
    exec_sql(dir / "elsewhere" / "other.db",
             "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('outside');");
  }
};

// Each refusal answers at once (a FIFO is not waited on) and says what is wrong.
TEST_F(ForeignFolder, OnlyARegularDatabaseInsideItsFolderOpens) {
  fs::create_symlink(dir / "elsewhere" / "other.db", root / "ab" / "link");
  fs::create_directory_symlink(dir / "elsewhere", root / "cd");
  ASSERT_EQ(::mkfifo((root / "ab" / "fifo").c_str(), 0600), 0);
  qm::test::write_file(root / "ab" / "text", std::string(4096, 'z'));
  // A database cut short: its header says more pages than the file holds.
  exec_sql(root / "ab" / "cut", "CREATE TABLE t (v TEXT);");
  for (int i = 0; i < 40; ++i)
    exec_sql(root / "ab" / "cut", "CREATE TABLE t" + std::to_string(i) +
                                      " (v TEXT, w BLOB);"
                                      "INSERT INTO t" +
                                      std::to_string(i) + " VALUES ('x', zeroblob(3000));");
  fs::resize_file(root / "ab" / "cut", fs::file_size(root / "ab" / "cut") / 2);
  struct Case {
    const char* name;
    fs::path file;
    const char* says;  // nullptr: opens
  };
  const Case cases[] = {
      {"database", db, nullptr},
      // Another program's database is never empty: a file of no bytes is one whose copy
      // never arrived, not a database without tables.
      {"empty file", root / "ab" / "empty", "damaged or unreadable: the file is empty"},
      {"link", root / "ab" / "link", "it is a link, which is not followed"},
      {"folder linked out", root / "cd" / "other.db", "it lies outside the folder it belongs to"},
      {"fifo", root / "ab" / "fifo", "it is not a regular file"},
      {"folder", root / "ab", "it is not a regular file"},
      {"missing", root / "ab" / "gone", "it is missing"},
      {"not a database", root / "ab" / "text", "damaged or unreadable: file is not a database"},
      {"cut short", root / "ab" / "cut", "damaged or unreadable: database disk image is malformed"},
  };
  qm::test::write_file(root / "ab" / "empty", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = qm::test::answered_in_time(
        [&] {
          return open_immutable({root, c.file});
        },
        c.file);
    ASSERT_TRUE(answered);
    auto& opened = *answered;
    if (c.says == nullptr) {
      EXPECT_TRUE(opened) << opened.error().message;
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.says);
  }
}

// What SQLite reads is the file that was checked: swapped for a link, or for another
// database, after the check, the checked file is still what is read.
TEST_F(ForeignFolder, TheCheckedFileIsReadNotWhatItsNameNamesLater) {
  auto held = platform::FileInside::open(root, db);
  ASSERT_TRUE(held);
  fs::rename(db, root / "ab" / "moved");
  fs::create_symlink(dir / "elsewhere" / "other.db", db);
  auto conn = open_held(std::move(held).value());
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(read_one(*conn), "inside");
  // By name, the link is refused.
  auto again = open_immutable({root, db});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "it is a link, which is not followed");
}

// A database in write-ahead-log mode reads as its main file holds it; nothing is made or
// looked for beside it; a statement that needs a temporary file for sorting still runs.
TEST_F(ForeignFolder, NothingIsMadeBesideItAndSortingStillWorks) {
  const fs::path wal = root / "ab" / "walmode";
  exec_sql(wal,
           "PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
           "INSERT INTO t SELECT printf('%08d-%s', (i * 7919) % 20000, hex(randomblob(64))) "
           "FROM n;");
  const auto before = std::distance(fs::directory_iterator(root / "ab"), fs::directory_iterator());
  auto conn = open_immutable({root, wal});
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec("PRAGMA temp_store = FILE; PRAGMA cache_size = 10"));
  auto st = conn->prepare("SELECT v FROM t ORDER BY v DESC LIMIT 1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_TRUE(st->row().text(0).value_or("").starts_with("00019999-"));
  EXPECT_FALSE(conn->exec("INSERT INTO t VALUES ('x')"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "ab"), fs::directory_iterator()), before);
}

// A private copy with its log, each through the check; a log the check refuses is left
// out and the reason kept.
TEST_F(ForeignFolder, ACopyTakesTheLogBesideItOnlyThroughTheCheck) {
  const fs::path live = root / "chat.db";
  exec_sql(live,
           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v TEXT);"
           "INSERT INTO t VALUES ('in the log');");
  // The log is read while the writer still holds it open (its rows not yet checkpointed).
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES ('newest')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(fs::file_size(live.string() + "-wal"), 0u);
  fs::create_directories(dir / "copy");
  auto copied = copy_with_log({root, live}, ForeignDb{root, live.string() + "-wal"},
                              dir / "copy" / "chat.db");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_FALSE(copied->log_left_out);
  {
    auto conn = Database::open((dir / "copy" / "chat.db").string(), OpenOptions::read_only_file());
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM t").value().value_or(0), 2);
  }
  sqlite3_close(writer);

  // The log swapped for a link: left out, the copy reads as of its last checkpoint.
  const fs::path log = root / "other.db-wal";
  fs::create_symlink(live.string() + "-wal", log);
  fs::remove_all(dir / "copy");
  fs::create_directories(dir / "copy");
  auto without = copy_with_log({root, live}, ForeignDb{root, log}, dir / "copy" / "chat.db");
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(without->log_left_out, "it is a link, which is not followed");
  EXPECT_FALSE(fs::exists(dir / "copy" / "chat.db-wal"));
}

}  // namespace
}  // namespace qm::db
