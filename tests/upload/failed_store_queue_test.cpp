#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "support/test_env.h"
#include "upload/failed_store.h"

namespace qm::upload {
namespace {

struct StoreDb {
  test::TempDir tmp;
  std::string path = (tmp / "quillmark.db").string();
  FailedAttachmentStore all = FailedAttachmentStore::open(path).value();
  FailedAttachmentStore ann = all.scoped("ann");

  void exec(const std::string& sql) {
    auto db = db::open_cache_db(path, "test");
    ASSERT_TRUE(db->exec(sql).has_value()) << sql;
  }
  std::string row(std::int64_t id, const std::string& user = "ann") {
    auto db = db::open_cache_db(path, "test").value();
    auto st =
        db.prepare(
              "SELECT state || '|' || retry_count || '|' || file_path || '|' || error_message FROM "
              "failed_attachments WHERE attachment_id = ?1 AND user_id = ?2")
            .value();
    st.bind(1, id).bind(2, user);
    if (!st.step().value()) return "absent";
    return st.row().text(0).value();
  }
};

FailedAttachment rec(std::int64_t id, std::string path = "/stage/x", std::int32_t count = 0,
                     std::string err = "") {
  FailedAttachment a;
  a.attachment_id = id;
  a.message_id = 100 + id;
  a.chat_id = id % 2 ? "odd" : "even";
  a.file_path = std::move(path);
  a.filename = "f.jpg";
  a.retry_count = count;
  a.error_message = std::move(err);
  a.backup_path = "/b/A";
  a.latitude = 1.5;
  return a;
}

TEST(FailedStoreQueue, UpsertTransitions) {
  StoreDb d;
  // Seeding a failed row: pending, count and path kept, error cleared.
  ASSERT_TRUE(d.ann.save_failed({rec(1, "/S", 2, "boom")}).has_value());
  ASSERT_TRUE(d.ann.seed_pending_batch({rec(1, "/T", 7, "ignored")}).has_value());
  EXPECT_EQ(d.row(1), "pending|2|/S|");
  // save_failed sets the count; keep-count keeps it.
  ASSERT_TRUE(d.ann.save_failed({rec(1, "/U", 1, "rejected")}).has_value());
  EXPECT_EQ(d.row(1), "failed|1|/U|rejected");
  ASSERT_TRUE(d.ann.seed_pending_batch({rec(2)}).has_value());
  ASSERT_TRUE(d.ann.set_retry_count({"/b/A", 2}, 2).has_value());
  ASSERT_TRUE(d.ann.save_failed_keep_count({rec(2, "/V", 0, "batch")}).has_value());
  EXPECT_EQ(d.row(2), "failed|2|/V|batch");
  // set_retry_count on a pending row makes it failed; an unknown id is no error.
  ASSERT_TRUE(d.ann.seed_pending_batch({rec(3)}).has_value());
  ASSERT_TRUE(d.ann.set_retry_count({"/b/A", 3}, 1).has_value());
  EXPECT_EQ(d.row(3), "failed|1|/stage/x|");
  EXPECT_TRUE(d.ann.set_retry_count({"/b/A", 999}, 1).has_value());
  // Removal.
  ASSERT_TRUE(d.ann.remove_succeeded({{"/b/A", 1}, {"/b/A", 2}, {"/b/A", 12345}}).has_value());
  EXPECT_EQ(d.row(1), "absent");
  EXPECT_EQ(d.row(2), "absent");
  EXPECT_EQ(d.row(3), "failed|1|/stage/x|");
}

TEST(FailedStoreQueue, RowsBelongToTheirUserAndBackup) {
  StoreDb d;
  auto bob = d.all.scoped("bob");
  ASSERT_TRUE(d.ann.seed_pending_batch({rec(5)}).has_value());
  ASSERT_TRUE(bob.seed_pending_batch({rec(5)}).has_value());
  auto other = rec(5);
  other.backup_path = "/b/B";
  ASSERT_TRUE(d.ann.seed_pending_batch({other}).has_value());
  EXPECT_EQ(d.ann.load_retryable().value().size(), 2u);  // both of ann's phones
  EXPECT_EQ(bob.load_retryable().value().size(), 1u);
  // A count update names the phone: only phone B's row of id 5 changes.
  ASSERT_TRUE(d.ann.set_retry_count({"/b/B", 5}, 2).has_value());
  const auto both = d.ann.load_retryable().value();
  ASSERT_EQ(both.size(), 2u);
  for (const auto& r : both)
    EXPECT_EQ(r.retry_count, r.backup_path == "/b/B" ? 2 : 0) << r.backup_path;
  // Ann's confirmation on phone A removes neither Bob's row nor her other phone's.
  ASSERT_TRUE(d.ann.remove_succeeded({{"/b/A", 5}}).has_value());
  EXPECT_EQ(d.row(5, "bob"), "pending|0|/stage/x|");
  EXPECT_EQ(d.ann.load_retryable().value().size(), 1u);
  EXPECT_EQ(d.ann.load_retryable().value()[0].backup_path, "/b/B");
}

TEST(FailedStoreQueue, RetryableCountsAndPruning) {
  StoreDb d;
  ASSERT_TRUE(d.ann.save_failed({rec(1, "/p1", 3, "x")}).has_value());  // exhausted
  ASSERT_TRUE(d.ann.save_failed({rec(2, "/p2", 2, "x")}).has_value());  // retryable
  ASSERT_TRUE(d.ann.seed_pending_batch({rec(3, "/p3")}).has_value());
  ASSERT_TRUE(d.ann.save_failed({rec(4, "/p4", 3, "x")}).has_value());
  ASSERT_TRUE(d.ann.seed_pending_batch({rec(4)}).has_value());  // exhausted, seeded again
  auto rows = d.ann.load_retryable().value();
  std::set<std::int64_t> ids;
  for (const auto& r : rows) ids.insert(r.attachment_id);
  EXPECT_EQ(ids, (std::set<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(d.ann.count_pending_or_failed().value(), 3);
  EXPECT_EQ(d.ann.pending_count().value(), 2);  // 2 and 3; 4 has reached the limit
  EXPECT_EQ(d.ann.pending_by_chat().value(),
            (std::map<std::string, std::int64_t>{{"even", 2}, {"odd", 1}}));
  EXPECT_EQ(d.ann.prune_exhausted().value(), (std::vector<std::string>{"/p1"}));
  EXPECT_EQ(d.row(1), "absent");
  EXPECT_EQ(d.row(4), "pending|3|/p4|");
  StoreDb empty;
  EXPECT_EQ(empty.ann.pending_count().value(), 0);
  EXPECT_TRUE(empty.ann.pending_by_chat().value().empty());
  EXPECT_EQ(rows[0].latitude, 1.5);
}

TEST(FailedStoreQueue, BatchIsWholeOrNothingAndBadRowsAreSkipped) {
  StoreDb d;
  d.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON failed_attachments WHEN NEW.attachment_id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = d.ann.save_failed({rec(1), rec(2), rec(3)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed store save: refused");
  EXPECT_EQ(d.row(1), "absent");
  // A row whose values do not fit is skipped and counted, the rest are read.
  ASSERT_TRUE(d.ann.seed_pending_batch({rec(1), rec(2)}).has_value());
  d.exec("UPDATE failed_attachments SET message_id = 'x' WHERE attachment_id = 2");
  EXPECT_EQ(d.ann.load_retryable().value().size(), 1u);
  // Empty lists: seeding and removal never open the database.
  test::TempDir t;
  auto gone = d.all.scoped("ann");
  FailedAttachmentStore unopenable =
      FailedAttachmentStore::open((t / "q.db").string()).value().scoped("ann");
  std::filesystem::remove_all(t.path());
  std::filesystem::create_directories(t / "q.db");
  EXPECT_TRUE(unopenable.seed_pending_batch({}).has_value());
  EXPECT_TRUE(unopenable.remove_succeeded({}).has_value());
  EXPECT_FALSE(unopenable.save_failed({}).has_value());
  (void)gone;
}

TEST(FailedStoreQueue, LegacyTableKeyedByIdIsRebuilt) {
  test::TempDir tmp;
  const std::string path = (tmp / "quillmark.db").string();
  {
    auto db = db::open_cache_db(path, "test").value();
    ASSERT_TRUE(db.exec("CREATE TABLE failed_attachments (attachment_id INTEGER PRIMARY KEY NOT "
                        "NULL, message_id "
                        "INTEGER NOT NULL, chat_id TEXT NOT NULL, file_path TEXT NOT NULL, "
                        "filename TEXT NOT NULL, "
                        "mime_type TEXT, retry_count INTEGER NOT NULL DEFAULT 0, error_message "
                        "TEXT NOT NULL DEFAULT "
                        "'', created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), "
                        "updated_at_utc TEXT NOT NULL "
                        "DEFAULT (datetime('now')));"
                        "INSERT INTO failed_attachments (attachment_id, message_id, chat_id, "
                        "file_path, filename) "
                        "VALUES (9, 1, 'c', '/old', 'o.jpg');")
                    .has_value());
  }
  auto store = FailedAttachmentStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // The legacy row kept its values, under no user.
  auto legacy = store->scoped("").load_retryable().value();
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].file_path, "/old");
  // Upserts keyed by user and backup work on the rebuilt table.
  auto ann = store->scoped("ann");
  ASSERT_TRUE(ann.save_failed({rec(9)}).has_value());
  EXPECT_EQ(ann.load_retryable().value().size(), 1u);
  EXPECT_TRUE(FailedAttachmentStore::open(path).has_value());
}

}  // namespace
}  // namespace qm::upload
