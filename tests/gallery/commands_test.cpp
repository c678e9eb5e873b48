// The gallery command bodies: statistics, pending retries, the breakdown against a
// generated backup, and the one-minute cache of the service's photo ids.
#include "gallery/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "dispatcher/commands.h"
#include "dispatcher/dispatcher.h"
#include "gallery/fixtures.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_synced_store.h"
#include "support/sync_fixture.h"
#include "support/test_env.h"

namespace qm::gallery::commands {
namespace {
namespace fs = std::filesystem;

struct Commands : ::testing::Test {
  test::TempDir dir;
  std::string db = (dir / "cfg" / "quillmark.db").string();
};

TEST_F(Commands, StatsOfAFreshInstallationAndWithFailures) {
  auto fresh = get_gallery_stats(db, std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->dump(),
            R"({"syncedCount":0,"failedCount":0,"lastSyncedAt":null,"topFailureReasons":[]})");
  auto store = GalleryFailedMediaStore::open(db, "u1");
  ASSERT_TRUE(store);
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(store->save_failed(
        {id, "/b", "/b/x", "x.JPG", "t", 0, id[0] == 'c' ? "other" : "boom", {}, {}, {}}));
  }
  auto stats = get_gallery_stats(db, std::string("u1"));
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["failedCount"], 3);
  EXPECT_EQ((*stats)["topFailureReasons"].dump(),
            R"([{"reason":"boom","count":2},{"reason":"other","count":1}])");
  EXPECT_EQ(get_gallery_stats(db, std::nullopt).value()["failedCount"], 0);
  EXPECT_EQ(count_gallery_pending_retry(db, std::string("u1"), "/b").value(), 3);
  EXPECT_EQ(count_gallery_pending_retry(db, std::string("u1"), "/other").value(), 0);
  // Without a user nothing is opened: a file where the database should be is no error.
  EXPECT_EQ(
      count_gallery_pending_retry((dir / "nope" / "x.db").string(), std::nullopt, "/b").value(), 0);
}

TEST_F(Commands, BreakdownCountsPhoneICloudAndSynced) {
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "xdg").string());
  auto fx = test::generate_photos(dir / "fx", "--heic-source none --photos-count 30");
  const auto& exp = fx.photos()["breakdown"];
  auto none = count_gallery_breakdown_inner(db, std::nullopt, fx.root.string(), {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)["total"], exp["total"]);
  EXPECT_EQ((*none)["device"], exp["device"]);
  EXPECT_EQ((*none)["icloud"], exp["icloud"]);
  EXPECT_EQ((*none)["alreadySynced"], 0);
  // One on-phone photo known to the service, one only in the local record, and one that
  // is only in iCloud (never counted).
  std::vector<std::string> phone, cloud;
  for (const auto& a : fx.photos()["assets"]) {
    (a["resolved_file_id"].is_null() ? cloud : phone).push_back(a["asset_id"]);
  }
  ASSERT_GE(phone.size(), 2u);
  ASSERT_GE(cloud.size(), 1u);
  ASSERT_TRUE(GallerySyncedStore::open(db, "u1")->record_uploaded({{"h", phone[1]}}));
  auto some =
      count_gallery_breakdown_inner(db, std::string("u1"), fx.root.string(), {phone[0], cloud[0]});
  ASSERT_TRUE(some);
  EXPECT_EQ((*some)["alreadySynced"], 2);
  auto missing = count_gallery_breakdown_inner(db, std::nullopt, (dir / "nothing").string(), {});
  EXPECT_FALSE(missing);
  EXPECT_NE(breakdown_key("/b", std::string("u1")), breakdown_key("/b", std::string("u2")));
  EXPECT_NE(breakdown_key("/b", std::nullopt), breakdown_key("/b", std::string("")));
}

struct Cache : ::testing::Test {
  test::TempDir dir;
  std::string db = (dir / "quillmark.db").string();
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  SyncStateCache cache{clock};
  UserId user = std::string("u1");
  UserId user_after_fetch;  // when set, the session changes during the fetch
  int fetches = 0;
  Result<IdSet> answer = IdSet{"a", "b"};
  SyncStateCache::Fetch fetch() {
    return {[this] { return fetches > 0 && user_after_fetch ? user_after_fetch : user; },
            [this]() -> Result<IdSet> {
              ++fetches;
              return answer;
            },
            db};
  }
};

TEST_F(Cache, ServesOneUserForAMinute) {
  EXPECT_EQ(cache.server_synced(fetch(), false), (IdSet{"a", "b"}));
  clock->advance(std::chrono::milliseconds(59900));
  EXPECT_EQ(cache.server_synced(fetch(), false), (IdSet{"a", "b"}));
  EXPECT_EQ(fetches, 1);
  clock->advance(std::chrono::milliseconds(100));
  cache.server_synced(fetch(), false);
  EXPECT_EQ(fetches, 2);
  user = "u2";
  cache.server_synced(fetch(), false);
  EXPECT_EQ(fetches, 3);
  cache.server_synced(fetch(), true);
  EXPECT_EQ(fetches, 4);
}

TEST_F(Cache, AFailedFetchGivesNothingAndKeepsTheEntry) {
  cache.server_synced(fetch(), false);
  answer = AppError::network("net.timeout", "slow");
  EXPECT_TRUE(cache.server_synced(fetch(), true).empty());
  answer = IdSet{"z"};
  EXPECT_EQ(cache.server_synced(fetch(), false), (IdSet{"a", "b"}));
}

TEST_F(Cache, PrunesTheLocalRecordOnlyForTheUserItWasFetchedFor) {
  auto store = GallerySyncedStore::open(db, "u1");
  ASSERT_TRUE(store->record_uploaded({{"h1", "a"}, {"h2", "gone"}}));
  user_after_fetch = std::string("u2");
  cache.server_synced(fetch(), true);
  EXPECT_EQ(store->synced_asset_id_set()->size(), 2u) << "another user's answer pruned u1's record";
  user_after_fetch.reset();
  cache.server_synced(fetch(), true);
  EXPECT_EQ(*store->synced_asset_id_set(), (IdSet{"a"}));
}

// Two breakdowns of one backup that overlap in time share one computation, so the page
// loading the source list and the photo picker at once cost one request to the service.
struct OverlappingBreakdowns : test::SyncFixture {};

TEST_F(OverlappingBreakdowns, MakeOneServiceRequestAndGetTheSameAnswer) {
  sign_in();
  auto fx = test::generate_photos(dir / "fx", "--heic-source none --photos-count 30");
  const auto table = dispatcher::command_table();
  const dispatcher::Command* cmd = nullptr;
  for (const auto& c : table)
    if (c.name == std::string_view("count_gallery_breakdown")) cmd = &c;
  ASSERT_NE(cmd, nullptr);
  const platform::Json args{{"backupPath", fx.root.string()}};
  auto call = [&, cmd](std::atomic<pid_t>* tid) -> Result<platform::Json> {
    if (tid) *tid = test::current_tid();
    return cmd->body(dispatcher::Context{state, app, {}}, dispatcher::Args(args));
  };
  // The first call's request waits at the service until both calls are in.
  service().script("gallery/sync-state", platform::Json::array({{{"hold", "g"}}}));
  Result<platform::Json> first = AppError::other("not run"), second = AppError::other("not run");
  std::thread a([&] { first = call(nullptr); });
  ASSERT_TRUE(service().wait_for_requests("gallery/sync-state", 1, std::chrono::seconds(60)));
  std::atomic<pid_t> tid{0};
  std::thread b([&] { second = call(&tid); });
  // The second call has nothing to wait for but the first one's answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((tid == 0 || test::thread_state(tid) != 'S') &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  service().admin("POST", "gates/g/open");
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  EXPECT_EQ(nlohmann::json::parse(first->dump()), fx.photos()["breakdown"]);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(service().count_requests("gallery/sync-state"), 1u);
  // A later call computes afresh.
  auto third = call(nullptr);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(service().count_requests("gallery/sync-state"), 2u);
}

}  // namespace
}  // namespace qm::gallery::commands
