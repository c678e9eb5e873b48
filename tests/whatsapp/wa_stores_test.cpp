// The WhatsApp tables of the cache database: the forward-run mark and the media retry
// queue (both per user).
#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "support/test_env.h"
#include "whatsapp/wa_checkpoint_store.h"
#include "whatsapp/wa_failed_store.h"

namespace qm::whatsapp {
namespace {

namespace fs = std::filesystem;

void exec(const std::string& path, const std::string& sql) {
  auto db = db::open_cache_db(path, "test");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(sql).has_value()) << sql;
}

std::int64_t query(const std::string& path, const std::string& sql) {
  auto db = db::open_cache_db(path, "test");
  EXPECT_TRUE(db.has_value());
  auto v = db->query_i64(sql);
  return v && *v ? **v : -1;
}

TEST(WaCheckpointStore, ForwardRunMarkIsEachAccountsOwn) {
  qm::test::TempDir tmp;
  const std::string path = (tmp / "quillmark.db").string();
  auto store = WaCheckpointStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto marked = [&](const std::string& user) { return store->read_forward_run(user).value(); };
  EXPECT_FALSE(marked("ann"));
  ASSERT_TRUE(store->mark_forward_run_started("ann").has_value());
  ASSERT_TRUE(store->mark_forward_run_started("ann").has_value());  // twice: still one mark
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM wa_forward_unfinished"), 1);
  EXPECT_TRUE(marked("ann"));
  // Another account's run neither sees the mark nor clears it.
  EXPECT_FALSE(marked("bob"));
  ASSERT_TRUE(store->mark_forward_run_started("bob").has_value());
  EXPECT_TRUE(marked("bob"));
  ASSERT_TRUE(store->clear_forward_run("bob").has_value());
  EXPECT_FALSE(marked("bob"));
  EXPECT_TRUE(marked("ann"));
  exec(path, "UPDATE wa_checkpoint SET run_start_anchor = 42");
  ASSERT_TRUE(store->clear_forward_run("ann").has_value());
  EXPECT_FALSE(marked("ann"));
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM wa_forward_unfinished"), 0);
  EXPECT_EQ(query(path, "SELECT run_start_anchor FROM wa_checkpoint WHERE id = 1"), 0);
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM wa_checkpoint"), 1);

  // The machine-wide flag an older version left set counts for whichever account runs
  // next, and that account's clear resets it; another account's own mark stays.
  exec(path, "UPDATE wa_checkpoint SET run_in_progress = 1");
  ASSERT_TRUE(store->mark_forward_run_started("ann").has_value());
  EXPECT_TRUE(marked("bob"));
  ASSERT_TRUE(store->clear_forward_run("bob").has_value());
  EXPECT_FALSE(marked("bob"));
  EXPECT_TRUE(marked("ann"));
  EXPECT_EQ(query(path, "SELECT run_in_progress FROM wa_checkpoint WHERE id = 1"), 0);
  ASSERT_TRUE(store->clear_forward_run("ann").has_value());
  EXPECT_FALSE(marked("ann"));
}

// The older flag's run belonged to some account the cache knows; it counts for each.
TEST(WaCheckpointStore, AnOlderCachesFlagCountsForEveryKnownAccount) {
  qm::test::TempDir tmp;
  const std::string path = (tmp / "quillmark.db").string();
  ASSERT_TRUE(WaCheckpointStore::open(path).has_value());
  exec(path,
       "CREATE TABLE wa_failed_media (user_id TEXT NOT NULL DEFAULT '', message_id TEXT);"
       "INSERT INTO wa_failed_media VALUES ('ann', 'm1'), ('bob', 'm2'), ('', 'm3');"
       "INSERT INTO wa_checkpoint (id, run_in_progress) VALUES (1, 1);");
  auto store = WaCheckpointStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE(store->clear_forward_run("bob").has_value());
  EXPECT_FALSE(store->read_forward_run("bob").value());
  EXPECT_TRUE(store->read_forward_run("ann").value());
  EXPECT_FALSE(store->read_forward_run("carol").value());
}

TEST(WaCheckpointStore, WidensAnOlderTable) {
  qm::test::TempDir tmp;
  const std::string path = (tmp / "quillmark.db").string();
  exec(path,
       "CREATE TABLE wa_checkpoint (id INTEGER PRIMARY KEY CHECK (id = 1), last_known_pk INTEGER "
       "NOT NULL DEFAULT 0, "
       "first_known_pk INTEGER NOT NULL DEFAULT 0, updated_at_utc TEXT NOT NULL DEFAULT "
       "(datetime('now')));"
       "INSERT INTO wa_checkpoint (id, last_known_pk) VALUES (1, 77);");
  ASSERT_TRUE(WaCheckpointStore::open(path).has_value());
  EXPECT_EQ(query(path, "SELECT run_in_progress + run_start_anchor FROM wa_checkpoint"), 0);
  EXPECT_EQ(query(path, "SELECT last_known_pk FROM wa_checkpoint"), 77);
  auto again = WaCheckpointStore::open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again->read_forward_run("ann"));
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM pragma_table_info('wa_checkpoint')"), 6);
}

WaFailedMediaItem item(const std::string& id, const std::string& chat = "1203-1@g.us",
                       int count = 0, const std::string& path = "/stage/f.jpg",
                       const std::string& error = "boom") {
  return WaFailedMediaItem{id, chat, path, "f.jpg", count, error};
}

class WaFailedStoreTest : public ::testing::Test {
 protected:
  qm::test::TempDir tmp;
  std::string path = (tmp / "nested" / "dir" / "quillmark.db").string();
  WaFailedMediaStore all = WaFailedMediaStore::open(path).value();
  WaFailedMediaStore alice = all.scoped("u-alice");
  WaFailedMediaStore bob = all.scoped("u-bob");
};

TEST_F(WaFailedStoreTest, UpsertsCountRetriesUntilExhausted) {
  ASSERT_TRUE(alice.save_failed(item("m1")).has_value());
  EXPECT_EQ(alice.load_retryable()->at(0).retry_count, 0);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(alice
                    .save_failed(item("m1", "1203-1@g.us", 0, "/p" + std::to_string(i),
                                      "e" + std::to_string(i)))
                    .has_value());
  }
  EXPECT_EQ(*alice.pending_count(), 0);
  EXPECT_TRUE(alice.load_retryable()->empty());
  EXPECT_TRUE(alice.pending_by_chat()->empty());
  auto pruned = alice.prune_exhausted();
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, (std::vector<std::string>{"/p3"}));
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM wa_failed_media"), 0);
}

TEST_F(WaFailedStoreTest, KeepCountReplacesPathAndErrorOnly) {
  ASSERT_TRUE(alice.save_failed(item("m1", "c@s.whatsapp.net", 2)).has_value());
  exec(path, "UPDATE wa_failed_media SET filename = 'first.jpg'");
  ASSERT_TRUE(alice.save_failed_keep_count(item("m1", "c@s.whatsapp.net", 0, "/new", "transport"))
                  .has_value());
  const auto rows = alice.load_retryable().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            (WaFailedMediaItem{"m1", "c@s.whatsapp.net", "/new", "first.jpg", 2, "transport"}));
}

TEST_F(WaFailedStoreTest, EveryStatementIsLimitedToTheSignedInUser) {
  // Two accounts in one group: the same message id and group JID.
  ASSERT_TRUE(alice.save_failed(item("m1")).has_value());
  ASSERT_TRUE(bob.save_failed(item("m1", "1203-1@g.us", 0, "/bob.jpg")).has_value());
  ASSERT_TRUE(bob.save_failed(item("m2", "b@s.whatsapp.net")).has_value());
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM wa_failed_media"), 3);
  ASSERT_TRUE(bob.save_failed(item("m1", "1203-1@g.us", 0, "/bob2.jpg")).has_value());
  EXPECT_EQ(alice.load_retryable()->at(0).retry_count, 0);  // bob's failure is not alice's
  EXPECT_EQ(*alice.pending_count(), 1);
  EXPECT_EQ(*bob.pending_count(), 2);
  EXPECT_EQ(*all.pending_count_all_accounts(), 3);
  EXPECT_EQ(*bob.pending_by_chat(),
            (std::map<std::string, std::int64_t>{{"1203-1@g.us", 1}, {"b@s.whatsapp.net", 1}}));
  ASSERT_TRUE(alice.remove_succeeded({{"m1", "1203-1@g.us"}}).has_value());
  EXPECT_EQ(*alice.pending_count(), 0);
  EXPECT_EQ(bob.load_retryable()->size(), 2u);
  exec(path, "UPDATE wa_failed_media SET retry_count = 3");
  EXPECT_TRUE(alice.prune_exhausted()->empty());
  EXPECT_EQ(bob.prune_exhausted()->size(), 2u);
  // A store without a user reads and writes nothing.
  auto r = all.save_failed(item("m9"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Internal);
  EXPECT_FALSE(all.load_retryable().has_value());
}

TEST_F(WaFailedStoreTest, RemoveSucceeded) {
  ASSERT_TRUE(alice.save_failed(item("m1")).has_value());
  ASSERT_TRUE(alice.save_failed(item("m2")).has_value());
  EXPECT_TRUE(alice.remove_succeeded({}).has_value());
  EXPECT_TRUE(alice.remove_succeeded({{"zz", "none"}}).has_value());
  EXPECT_EQ(*alice.pending_count(), 2);
  ASSERT_TRUE(alice.remove_succeeded({{"m1", "1203-1@g.us"}, {"m2", "1203-1@g.us"}, {"m3", "x"}})
                  .has_value());
  EXPECT_EQ(*alice.pending_count(), 0);
  // An empty list opens nothing, so even a store whose file is gone succeeds.
  const auto gone = WaFailedMediaStore::open((tmp / "g.db").string())->scoped("u");
  fs::remove(tmp / "g.db");
  EXPECT_TRUE(gone.remove_succeeded({}).has_value());
}

TEST_F(WaFailedStoreTest, RowsThatDoNotMapAreSkipped) {
  ASSERT_TRUE(alice.save_failed(item("m1")).has_value());
  ASSERT_TRUE(alice.save_failed(item("m2")).has_value());
  exec(path, "UPDATE wa_failed_media SET file_path = X'00' WHERE message_id = 'm2'");
  EXPECT_EQ(alice.load_retryable()->size(), 1u);
  EXPECT_EQ(*alice.pending_count(), 2);  // counted, though it cannot be loaded
}

TEST(WaFailedStoreOpen, RekeysAnOlderTableWithoutTheUser) {
  qm::test::TempDir tmp;
  const std::string path = (tmp / "quillmark.db").string();
  exec(
      path,
      "CREATE TABLE wa_failed_media (message_id TEXT NOT NULL, chat_jid TEXT NOT NULL, file_path "
      "TEXT NOT NULL, "
      "filename TEXT NOT NULL, retry_count INTEGER NOT NULL DEFAULT 0, error_message TEXT NOT NULL "
      "DEFAULT '', "
      "created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), updated_at_utc TEXT NOT NULL "
      "DEFAULT (datetime('now')), "
      "PRIMARY KEY (message_id, chat_jid));"
      "INSERT INTO wa_failed_media (message_id, chat_jid, file_path, filename, retry_count) VALUES "
      "('m1', 'c', '/f', 'f', 1);");
  auto store = WaFailedMediaStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ(
      query(path, "SELECT COUNT(*) FROM wa_failed_media WHERE user_id = '' AND retry_count = 1"),
      1);
  // The old rows belong to no account: never retried, not counted as waiting.
  EXPECT_TRUE(store->scoped("u1").load_retryable()->empty());
  EXPECT_EQ(*store->pending_count_all_accounts(), 0);
  ASSERT_TRUE(store->scoped("u1").save_failed(item("m1", "c")).has_value());
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM wa_failed_media"), 2);
  ASSERT_TRUE(WaFailedMediaStore::open(path).has_value());  // opening again changes nothing
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM wa_failed_media"), 2);
}

TEST(WaFailedStoreOpen, FolderThatCannotBeMade) {
  qm::test::TempDir tmp;
  qm::test::write_file(tmp / "file", "x");
  auto r = WaFailedMediaStore::open((tmp / "file" / "sub" / "q.db").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("Cannot create db dir: "));
}

TEST(WaStageKey, NamesTheUserMessageAndChat) {
  EXPECT_EQ(wa_stage_key("u1", "3EB0ABC", "1203-1@g.us"), "wa_u1_3EB0ABC_1203-1@g.us");
}

}  // namespace
}  // namespace qm::whatsapp
