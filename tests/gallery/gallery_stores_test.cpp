// The three gallery stores of the cache database: checkpoint, retry queue and the
// record of uploaded photos, each scoped to its user.
#include <gtest/gtest.h>

#include "db/cache_db.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_synced_store.h"
#include "logging/log.h"
#include "support/test_env.h"

namespace qm::gallery {
namespace {
namespace fs = std::filesystem;

struct Stores : ::testing::Test {
  test::TempDir dir;
  std::string db = (dir / "cache" / "quillmark.db").string();

  GalleryFailedMediaItem item(std::string id, std::string backup = "/b1") {
    return GalleryFailedMediaItem{
        id, backup, backup + "/" + id, id + ".JPG",  "2024-01-01T00:00:00.000",
        0,  "boom", std::nullopt,      std::nullopt, std::nullopt};
  }
  void exec(const std::string& sql) {
    fs::create_directories(fs::path(db).parent_path());
    auto d = db::Database::open(db);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->exec(sql)) << sql;
  }
};

TEST_F(Stores, CheckpointReadsNothingFreshThenTheLastRun) {
  auto s = GalleryCheckpointStore::open(db);
  ASSERT_TRUE(s) << s.error().message();
  auto r = s->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, std::nullopt);
  EXPECT_EQ(r->second, 0);
  ASSERT_TRUE(s->record_success(7));
  ASSERT_TRUE(s->record_success(3));
  r = s->read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.has_value());
  EXPECT_EQ(r->second, 3);
}

TEST_F(Stores, FailedUpsertCountsRetriesAndKeepsKnownValues) {
  auto s = GalleryFailedMediaStore::open(db, "u1");
  ASSERT_TRUE(s) << s.error().message();
  auto first = item("A");
  first.sha256 = "aa";
  first.latitude = 1.5;
  ASSERT_TRUE(s->save_failed(first));
  auto second = item("A", "/b2");
  second.filename = "other.JPG";
  second.error_message = "again";
  ASSERT_TRUE(s->save_failed(second));
  auto rows = s->load_retryable("/b2");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_EQ(r.filename, "A.JPG");  // first write's
  EXPECT_EQ(r.file_path, "/b2/A");
  EXPECT_EQ(r.error_message, "again");
  EXPECT_EQ(r.retry_count, 1);
  EXPECT_EQ(r.sha256, "aa");
  EXPECT_EQ(r.latitude, 1.5);
  EXPECT_EQ(r.longitude, std::nullopt);
  EXPECT_TRUE(s->load_retryable("/b1")->empty());
}

TEST_F(Stores, FailedRowsAtTheLimitAreCountedButNotRetried) {
  auto s = GalleryFailedMediaStore::open(db, "u1");
  ASSERT_TRUE(s);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s->save_failed(item("A")));  // retry_count 3
  ASSERT_TRUE(s->save_failed(item("B")));
  auto c = item("C");
  c.error_message = "";
  ASSERT_TRUE(s->save_failed(c));
  EXPECT_EQ(s->load_retryable("/b1")->size(), 2u);
  EXPECT_EQ(*s->pending_count(), 2);
  EXPECT_EQ(*s->pending_count_for_backup("/b1"), 2);
  EXPECT_EQ(*s->total_count(), 3);
  auto reasons = s->top_reasons(3);
  ASSERT_TRUE(reasons);
  ASSERT_EQ(reasons->size(), 1u);  // empty texts are left out
  EXPECT_EQ((*reasons)[0], (std::pair<std::string, std::int64_t>{"boom", 2}));
}

TEST_F(Stores, FailedTopReasonsAreTheMostFrequentTexts) {
  auto s = GalleryFailedMediaStore::open(db, "u1");
  ASSERT_TRUE(s);
  std::vector<GalleryFailedMediaItem> items;
  int n = 0;
  for (int text = 1; text <= 5; ++text) {
    for (int k = 0; k < text; ++k) {
      auto it = item("X" + std::to_string(n++));
      it.error_message = "e" + std::to_string(text);
      items.push_back(it);
    }
  }
  ASSERT_TRUE(s->save_failed_all(items));
  auto reasons = s->top_reasons(3);
  ASSERT_TRUE(reasons);
  ASSERT_EQ(reasons->size(), 3u);
  EXPECT_EQ((*reasons)[0].first, "e5");
  EXPECT_EQ((*reasons)[1].first, "e4");
  EXPECT_EQ((*reasons)[2].first, "e3");
}

TEST_F(Stores, FailedRowsOfOtherUsersAreInvisible) {
  auto a = GalleryFailedMediaStore::open(db, "u1");
  auto b = GalleryFailedMediaStore::open(db, "u2");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->save_failed(item("A")));
  EXPECT_TRUE(b->load_retryable("/b1")->empty());
  EXPECT_EQ(*b->pending_count(), 0);
  EXPECT_EQ(*b->total_count(), 0);
  ASSERT_TRUE(b->remove_succeeded({"A"}));
  EXPECT_EQ(*a->total_count(), 1);
  ASSERT_TRUE(a->remove_succeeded({"A"}));
  EXPECT_EQ(*a->total_count(), 0);
}

TEST_F(Stores, EmptyListsNeverOpenTheDatabase) {
  auto f = GalleryFailedMediaStore::open(db, "u1");
  auto s = GallerySyncedStore::open(db, "u1");
  ASSERT_TRUE(f && s);
  fs::remove_all(dir / "cache");
  test::write_file(dir / "cache", "a file where the folder was");
  EXPECT_TRUE(f->remove_succeeded({}));
  EXPECT_TRUE(s->record_uploaded({}));
  EXPECT_TRUE(f->save_failed_all({}));
  EXPECT_FALSE(s->record_uploaded({{"aa", "A"}}));
}

TEST_F(Stores, FailedStoreWidensAnOldTableAndCountsOrphans) {
  exec(
      "CREATE TABLE gallery_failed_media (user_id TEXT NOT NULL, asset_id TEXT NOT NULL, file_path "
      "TEXT NOT NULL, "
      "filename TEXT NOT NULL, taken_at TEXT NOT NULL, retry_count INTEGER NOT NULL DEFAULT 0, "
      "error_message TEXT NOT "
      "NULL DEFAULT '', created_at_utc TEXT NOT NULL DEFAULT (datetime('now')), updated_at_utc "
      "TEXT NOT NULL DEFAULT "
      "(datetime('now')), PRIMARY KEY (user_id, asset_id));"
      "INSERT INTO gallery_failed_media (user_id, asset_id, file_path, filename, taken_at) VALUES "
      "('u1', 'OLD', '/x', "
      "'x.JPG', 't');");
  logging::Capture cap;
  auto s = GalleryFailedMediaStore::open(db, "u1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s->pending_count(), 1);
  EXPECT_EQ(*s->pending_count_for_backup("/b1"), 0);
  EXPECT_TRUE(s->load_retryable("").value().size() == 1);
  bool logged = false;
  for (const auto& r : cap.records()) {
    if (r.message.find("pre-migration rows with no backup_path") != std::string::npos) {
      logged = logging::value_text(*logging::field(r, "orphan_rows")) == "1";
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(Stores, FailedLoadSkipsRowsThatCannotBeRead) {
  auto s = GalleryFailedMediaStore::open(db, "u1");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->save_failed(item("A")));
  ASSERT_TRUE(s->save_failed(item("B")));
  exec("UPDATE gallery_failed_media SET latitude = 'north' WHERE asset_id = 'B'");
  auto rows = s->load_retryable("/b1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].asset_id, "A");
}

TEST_F(Stores, SyncedRecordsAreKeptPerUserWithTheirFirstTime) {
  auto s = GallerySyncedStore::open(db, "u1");
  auto other = GallerySyncedStore::open(db, "u2");
  ASSERT_TRUE(s && other);
  ASSERT_TRUE(s->record_uploaded({{"h1", "A"}, {"h2", "B"}}));
  exec("UPDATE gallery_synced_assets SET synced_at_utc = 'then'");
  ASSERT_TRUE(s->record_uploaded({{"h1", "A"}}));
  auto d = db::Database::open(db);
  auto t = d->prepare("SELECT synced_at_utc FROM gallery_synced_assets WHERE asset_id = 'A'");
  ASSERT_TRUE(t && t->step().value());
  EXPECT_EQ(t->row().text(0).value(), "then");
  EXPECT_EQ(*s->synced_asset_id_set(), (std::unordered_set<std::string>{"A", "B"}));
  EXPECT_EQ(*s->synced_sha_set(), (std::unordered_set<std::string>{"h1", "h2"}));
  EXPECT_TRUE(other->synced_asset_id_set()->empty());
}

TEST_F(Stores, PruneKeepsRowsWhosePhotoOrContentIsOnTheService) {
  auto s = GallerySyncedStore::open(db, "u1");
  auto other = GallerySyncedStore::open(db, "u2");
  ASSERT_TRUE(s && other);
  ASSERT_TRUE(s->record_uploaded({{"h1", "A"}, {"h1", "B"}, {"h2", "C"}, {"h3", "D"}}));
  ASSERT_TRUE(other->record_uploaded({{"h9", "Z"}}));
  // Everything held: nothing removed.
  EXPECT_EQ(*s->prune_to_server_set({"A", "B", "C", "D"}), 0u);
  // B is gone but shares its content with A; C and D are gone.
  EXPECT_EQ(*s->prune_to_server_set({"A"}), 2u);
  EXPECT_EQ(*s->synced_asset_id_set(), (std::unordered_set<std::string>{"A", "B"}));
  // An empty set removes all of the user's rows, never another user's.
  EXPECT_EQ(*s->prune_to_server_set({}), 2u);
  EXPECT_TRUE(s->synced_asset_id_set()->empty());
  EXPECT_EQ(other->synced_asset_id_set()->size(), 1u);
}

TEST_F(Stores, TenThousandRetryRowsInOneTransaction) {
  auto s = GalleryFailedMediaStore::open(db, "u1");
  ASSERT_TRUE(s);
  std::vector<GalleryFailedMediaItem> items;
  for (int i = 0; i < 10000; ++i) items.push_back(item("P" + std::to_string(i)));
  ASSERT_TRUE(s->save_failed_all(items));
  EXPECT_EQ(*s->pending_count(), 10000);
}

}  // namespace
}  // namespace qm::gallery
