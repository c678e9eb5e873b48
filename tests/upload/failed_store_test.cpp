#include "upload/failed_store.h"

#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "media/retry_stage.h"
#include "support/test_env.h"

namespace qm::upload {
namespace {

namespace fs = std::filesystem;

std::int64_t count(const std::string& db_path, const std::string& where = "1") {
  auto db = db::open_cache_db(db_path, "test");
  EXPECT_TRUE(db.has_value());
  auto n = db->query_i64("SELECT COUNT(*) FROM failed_attachments WHERE " + where);
  return n && *n ? **n : -1;
}

void exec(const std::string& db_path, const std::string& sql) {
  auto db = db::open_cache_db(db_path, "test");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(sql).has_value()) << sql;
}

TEST(FailedStoreOpen, CreatesTheTableWithUserAndBackupInTheKey) {
  test::TempDir tmp;
  const std::string path = (tmp / "quillmark.db").string();
  ASSERT_TRUE(FailedAttachmentStore::open(path).has_value());
  // The same attachment id from two users and two phones: four rows, none overwritten.
  for (const char* user : {"u1", "u2"})
    for (const char* backup : {"/b/A", "/b/B"})
      exec(path, std::string("INSERT INTO failed_attachments (user_id, attachment_id, message_id, "
                             "chat_id, file_path, filename, backup_path) VALUES ('") +
                     user + "', 5, 1, 'c', '/f', 'f', '" + backup + "')");
  EXPECT_EQ(count(path), 4);
  EXPECT_EQ(count(path, "state = 'failed' AND retry_count = 0 AND error_message = ''"), 4);
  ASSERT_TRUE(FailedAttachmentStore::open(path).has_value());  // opening again changes nothing
  EXPECT_EQ(count(path), 4);
}

TEST(FailedStoreOpen, WidensAnOlderTable) {
  test::TempDir tmp;
  const std::string path = (tmp / "quillmark.db").string();
  exec(path,
       "CREATE TABLE failed_attachments (attachment_id INTEGER PRIMARY KEY, message_id INTEGER NOT "
       "NULL, "
       "chat_id TEXT NOT NULL, file_path TEXT NOT NULL, filename TEXT NOT NULL, mime_type TEXT, "
       "retry_count INTEGER NOT NULL DEFAULT 0, error_message TEXT NOT NULL DEFAULT '', "
       "created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), updated_at_utc TEXT NOT NULL "
       "DEFAULT (datetime('now')));"
       "INSERT INTO failed_attachments (attachment_id, message_id, chat_id, file_path, filename) "
       "VALUES (1, 1, 'c', '/f', 'f');");
  ASSERT_TRUE(FailedAttachmentStore::open(path).has_value());
  EXPECT_EQ(count(path,
                  "state = 'failed' AND backup_path = '' AND user_id = '' AND latitude IS NULL AND "
                  "longitude IS NULL"),
            1);
  ASSERT_TRUE(FailedAttachmentStore::open(path).has_value());
}

TEST(FailedStoreOpen, UnopenableDatabaseIsAnError) {
  test::TempDir tmp;
  test::write_file(tmp / "not-a-db", std::string(4096, 'x'));
  auto s = FailedAttachmentStore::open((tmp / "not-a-db").string());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), error::Kind::Database);
  EXPECT_STREQ(s.error().code(), "db.unspecified");
}

TEST(FailedStoreDeleteByBackup, RemovesEveryUsersRowsAndOnlyStagedCopies) {
  test::TempDir tmp;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "config").string());
  const std::string path = (tmp / "quillmark.db").string();
  auto store = FailedAttachmentStore::open(path);
  ASSERT_TRUE(store.has_value());

  test::write_file(tmp / "src1.jpg", "1");
  test::write_file(tmp / "src2.jpg", "2");
  auto staged = media::stage_file((tmp / "src1.jpg").string(), "im_1");
  ASSERT_TRUE(staged.has_value());
  const std::string source_only = (tmp / "src2.jpg").string();  // a row whose staging had failed

  const std::string a = "/backups/A", b = "/backups/B";
  exec(path,
       "INSERT INTO failed_attachments (user_id, attachment_id, message_id, chat_id, file_path, "
       "filename, backup_path) VALUES "
       "('u1', 1, 1, 'c', '" +
           *staged + "', 'f', '" + a +
           "'),"
           "('u2', 2, 1, 'c', '" +
           source_only + "', 'f', '" + a +
           "'),"
           "('u1', 3, 1, 'c', '/x', 'f', '" +
           a +
           "/'),"
           "('u1', 4, 1, 'c', '/y', 'f', '" +
           b + "')");
  ASSERT_TRUE(store->delete_by_backup_path(a).has_value());
  EXPECT_EQ(count(path, "backup_path = '" + a + "'"), 0);
  EXPECT_EQ(count(path), 2);  // the trailing-separator path and the other backup stay
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_TRUE(fs::exists(source_only));  // a file outside the staging folder is never deleted

  ASSERT_TRUE(store->delete_by_backup_path("/no/such/backup").has_value());
  EXPECT_EQ(count(path), 2);
}

}  // namespace
}  // namespace qm::upload
