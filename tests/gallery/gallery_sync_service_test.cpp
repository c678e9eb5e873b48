// Whole gallery runs against the service stand-in on generated backups: what is stored
// once, what a second run sends, batches refused or failing, a lost network, a deleted
// account, cancellation, and the retry queue a later run drains first.
#include "gallery/gallery_sync_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "db/cache_db.h"
#include "gallery/fixtures.h"
#include "gallery/paths.h"
#include "logging/log.h"
#include "platform/sha256.h"
#include "platform/tasks.h"
#include "support/open_watch.h"
#include "support/recording_sink.h"
#include "support/test_env.h"
#include "upload/standin.h"

namespace qm::gallery {
namespace {
namespace fs = std::filesystem;
using Json = platform::Json;

struct GalleryRun : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir / "cfg").string()};
  test::Standin standin;
  std::string uid = standin.seed_user();
  std::shared_ptr<test::StandinTokens> tokens = std::make_shared<test::StandinTokens>(standin);
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  test::PhotoFixture fx;
  std::string db_path;

  void SetUp() override {
    fx = test::generate_photos(dir / "fx",
                               "--heic-source none --photos-count 44");  // 25 on the phone
    db_path = *db::cache_db_path();
  }
  std::shared_ptr<GallerySyncService> service(
      std::shared_ptr<platform::Clock> with = nullptr,
      std::shared_ptr<platform::EventSink> events = nullptr) {
    if (!with) with = clock;
    if (!events) events = sink;
    auto client =
        std::make_shared<GalleryUploadService>(standin.http(), standin.base(), tokens, with);
    auto s = GallerySyncService::create(events, client, db_path, uid, with);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  // Without image processing the photos go as they are in the backup, each with its own
  // content; compressed copies of look-alike generated pictures may coincide.
  Result<GalleryRunCounts> run(platform::CancellationToken cancel = {}, bool processing = false) {
    GalleryRunRequest req;
    req.backup_path = fx.root.string();
    req.cancel = cancel;
    req.image_processing_enabled = processing;
    return service()->forward_sync(req);
  }
  // The photos the backup holds on the phone, in the reader's order.
  std::vector<std::string> on_phone() {
    std::vector<std::string> out;
    for (const auto& a : fx.photos()["assets"]) {
      if (!a["resolved_file_id"].is_null()) out.push_back(a["asset_id"]);
    }
    return out;
  }
  Json view() { return standin.admin("GET", "__admin/gallery/" + uid); }
  // A new account on an empty service, with no local stores or compressed copies.
  void fresh_account(const std::string& email) {
    standin.admin("POST", "__admin/reset");
    uid = standin.seed_user(email);
    tokens = std::make_shared<test::StandinTokens>(standin);
    fs::remove(db_path);
    if (auto d = gallery_cache_dir()) fs::remove_all(*d);
  }
  std::size_t pending() { return *GalleryFailedMediaStore::open(db_path, uid)->pending_count(); }
  // The compressed copies of the backup's photos still in the cache.
  std::size_t cached_copies() {
    auto cache = GallerySyncService::backup_cache_dir(fx.root.string());
    EXPECT_TRUE(cache);
    std::size_t left = 0;
    std::error_code ec;
    if (cache)
      for (auto& e : fs::recursive_directory_iterator(*cache, ec)) left += e.is_regular_file();
    return left;
  }
};

TEST_F(GalleryRun, FirstRunStoresEachPhotoOnceAndASecondSendsNothing) {
  const auto phone = on_phone();
  ASSERT_EQ(phone.size(), 25u);  // batches of 10, 10 and 5
  auto counts = run({}, true);
  ASSERT_TRUE(counts) << counts.error().message();
  const std::uint64_t n = phone.size();
  EXPECT_EQ(counts->uploaded, n);
  EXPECT_EQ(counts->in_run, fx.photos()["assets"].size());
  EXPECT_EQ(counts->unresolved, fx.photos()["assets"].size() - n);
  EXPECT_EQ(counts->pending_retry, 0u);
  EXPECT_GE(counts->duplicate_content, 1u);  // the twins at least

  auto v = view();
  std::set<std::string> held;
  for (const auto& id : v["asset_ids"]) held.insert(id.get<std::string>());
  EXPECT_EQ(held, std::set<std::string>(phone.begin(), phone.end()));
  for (const auto& id : phone) EXPECT_EQ(v["received"][id], 1) << id;
  // Batches of ten, counting what is stored, the last one "completed".
  ASSERT_EQ(v["runs"].size(), 1u);
  EXPECT_EQ(v["runs"][0]["total_count"], n);
  const auto& batches = v["runs"][0]["batches"];
  ASSERT_EQ(batches.size(), (n + 9) / 10);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    EXPECT_EQ(batches[b]["upload_count"], std::min<std::uint64_t>(n, (b + 1) * 10));
    EXPECT_EQ(batches[b]["sync_progress"], b + 1 == batches.size() ? "completed" : "in-progress");
  }
  // What the service stored is what the local record says was sent.
  auto synced = GallerySyncedStore::open(db_path, uid);
  auto shas = synced->synced_sha_set();
  for (const auto& id : phone)
    EXPECT_TRUE(shas->contains(v["photos"][id]["sha256"].get<std::string>())) << id;
  // The compressed copies of stored photos are gone from the cache.
  EXPECT_EQ(cached_copies(), 0u);
  auto last = sink->payloads("gallery-progress").back();
  EXPECT_EQ(last["phase"], "complete");

  auto again = run({}, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->uploaded, 0u);
  auto v2 = view();
  for (const auto& id : phone) EXPECT_EQ(v2["received"][id], 1) << id;
  EXPECT_EQ(v2["runs"].size(), 1u) << "no handshake without photos";
}

TEST_F(GalleryRun, ForgottenPhotoIsResentAndKnownContentUnderAnotherIdIsSkipped) {
  ASSERT_TRUE(run());
  auto phone = on_phone();
  const std::string twin_b = fx.photos()["twins"][1];
  std::erase(phone, twin_b);
  std::erase(phone, fx.photos()["twins"][0].get<std::string>());
  // The service forgets one photo, and one twin whose content it still holds under the
  // other twin's id.
  standin.admin("DELETE", "__admin/gallery/" + uid + "/assets",
                {{"asset_ids", {phone[0], twin_b}}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->uploaded, 1u);
  EXPECT_EQ(view()["received"][phone[0]], 2);
  EXPECT_EQ(view()["received"][twin_b], 1);
}

TEST_F(GalleryRun, ServerErrorsOnOneBatchLeaveItForTheNextRun) {
  const auto phone = on_phone();
  ASSERT_GE(phone.size(), 21u);
  // The handshake and batch 1 pass; batch 2 meets 503 four times.
  standin.script("gallery/upload_with_status", {{{"action", "pass"}, {"times", 2}},
                                                {{"status", 503}, {"body", "busy"}, {"times", 4}}});
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->uploaded, phone.size() - 10);
  EXPECT_EQ(r->pending_retry, 10u);
  EXPECT_EQ(clock->slept(), std::chrono::seconds(60));
  const auto batches = view()["runs"][0]["batches"];
  ASSERT_GE(batches.size(), 2u);
  EXPECT_EQ(batches[1]["upload_count"], std::min<std::size_t>(phone.size() - 10, 20))
      << "the third batch counts only what was stored";
  // The next run sends batch 2 first, from the files it recorded.
  auto next = run();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->uploaded, 10u);
  EXPECT_EQ(pending(), 0u);
  auto v = view();
  const auto& second = v["runs"].back()["batches"][0]["asset_ids"];
  EXPECT_EQ(second.size(), 10u);
  for (std::size_t i = 10; i < 20; ++i)
    EXPECT_NE(std::find(second.begin(), second.end(), phone[i]), second.end());
  // An original sent from the retry queue keeps its own type: a DNG is not "image/jpeg".
  for (const auto& [id, photo] : v["photos"].items()) {
    if (photo["filename"].get<std::string>().ends_with(".DNG")) {
      EXPECT_EQ(photo["content_type"], "application/octet-stream") << id;
    }
  }
}

TEST_F(GalleryRun, RetryRowsOfPhotosTheServiceHoldsAreNotSentAgain) {
  const auto phone = on_phone();
  ASSERT_GE(phone.size(), 21u);
  // Batch 2 meets 503 four times and waits for the next run; the service then holds its
  // photos after all (stored, though the answers never came back).
  standin.script("gallery/upload_with_status", {{{"action", "pass"}, {"times", 2}},
                                                {{"status", 503}, {"body", "busy"}, {"times", 4}}});
  ASSERT_TRUE(run({}, true));
  ASSERT_EQ(pending(), 10u);
  std::vector<std::string> second(phone.begin() + 10, phone.begin() + 20);
  standin.admin("POST", "__admin/gallery/" + uid + "/assets", {{"asset_ids", second}});
  auto next = run({}, true);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->uploaded, 0u) << "only what the service lacks is new";
  EXPECT_EQ(pending(), 0u);
  auto v = view();
  for (const auto& id : second) EXPECT_FALSE(v["received"].contains(id)) << id;
  // Their compressed copies are not kept for a retry that will never come.
  EXPECT_EQ(cached_copies(), 0u);
}

TEST_F(GalleryRun, DroppedConnectionEndsTheRunAndTheRestWaits) {
  // The connection drops from the third batch on (more than once: the HTTP client
  // itself tries a reused connection that died once more).
  const auto phone = on_phone();
  standin.script("gallery/upload_with_status",
                 {{{"action", "pass"}, {"times", 3}}, {{"action", "drop"}, {"times", 20}}});
  auto s = service();
  auto tally = std::make_shared<upload::RunTally>();
  s->set_tally(tally);
  GalleryRunRequest req;
  req.backup_path = fx.root.string();
  req.image_processing_enabled = false;
  auto r = s->forward_sync(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::string("net.lost"));
  EXPECT_EQ(tally->media(), 20u) << "the two batches stored before the connection dropped";
  auto lost = sink->payloads("network-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].dump(),
            R"({"source":"gallery","consecutiveTransportFailures":1,"threshold":1})");
  EXPECT_EQ(pending(), phone.size() - 20);
  standin.admin("DELETE", "__admin/script");
  auto again = run();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->uploaded, phone.size() - 20);
  auto v = view();
  for (const auto& id : phone) EXPECT_GE(v["received"][id].get<int>(), 1) << id;
  EXPECT_EQ(v["asset_ids"].size(), phone.size());
}

TEST_F(GalleryRun, DeletedAccountEndsTheRunWithoutSpendingEveryBatch) {
  standin.script("gallery/upload_with_status",
                 {{{"action", "pass"}}, {{"action", "user_not_found"}}});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::string("auth.user_not_found"));
  EXPECT_EQ(standin.requests("gallery/upload_with_status").size(), 2u);
  EXPECT_EQ(pending(), on_phone().size());
  EXPECT_EQ(clock->slept(), std::chrono::milliseconds(0));
}

TEST_F(GalleryRun, CancelledBeforeStartSendsNothing) {
  platform::CancellationToken cancel;
  cancel.cancel();
  auto r = run(cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(r.error().message(), "gallery: start");
  EXPECT_EQ(standin.requests("gallery/upload_with_status").size(), 0u);
}

TEST_F(GalleryRun, SelectionKeepsOnlyChosenPhotos) {
  const auto phone = on_phone();
  GalleryRunRequest req;
  req.backup_path = fx.root.string();
  req.selection = std::unordered_set<std::string>{phone[0], phone[1]};
  auto r = service()->forward_sync(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->uploaded, 2u);
  req.selection = std::unordered_set<std::string>{};
  auto none = service()->forward_sync(req);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->uploaded, 0u);
  EXPECT_EQ(none->in_run, fx.photos()["assets"].size());
}

// A virtual clock whose first wait is where the person presses Cancel.
class CancelOnWait final : public platform::Clock {
 public:
  CancelOnWait(std::shared_ptr<platform::ManualClock> inner, platform::CancellationToken token)
      : inner_(std::move(inner)), token_(std::move(token)) {}
  std::chrono::system_clock::time_point now() const override { return inner_->now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return inner_->monotonic(); }
  bool sleep_for(std::chrono::milliseconds d, const platform::CancellationToken& c) const override {
    token_.cancel();
    return inner_->sleep_for(d, c);
  }

 private:
  std::shared_ptr<platform::ManualClock> inner_;
  platform::CancellationToken token_;
};

// Where a gallery run is stopped, and how the test gets there without a sleep: a request
// held at the stand-in until the token is cancelled, the first compressed photo, the
// first read of a compressed copy for its fingerprint, or the first 20 s wait.
enum class GalleryStop {
  StatusHeld,
  SyncStateHeld,
  Compressing,
  Hashing,
  HandshakeHeld,
  BatchHeld,
  RetryWait
};

TEST_F(GalleryRun, CancelledAtEachPointTheNextRunSendsTheRestOnce) {
  struct Case {
    const char* name;
    GalleryStop stop;
    const char* error;
    std::size_t stored_before;  // photos the service holds after the cancelled run
  };
  const Case cases[] = {
      {"connection check", GalleryStop::StatusHeld, "cancelled: gallery: after connect handshake",
       0},
      {"service's photo list", GalleryStop::SyncStateHeld, "cancelled: gallery: before processing",
       0},
      {"compression", GalleryStop::Compressing,
       "cancelled: gallery: cancelled mid image-processing", 0},
      {"fingerprints", GalleryStop::Hashing, "cancelled: gallery: cancelled mid SHA hashing", 0},
      {"handshake", GalleryStop::HandshakeHeld, "cancelled: gallery: between batches", 0},
      {"second batch", GalleryStop::BatchHeld, "cancelled: gallery: between batches", 20},
      {"retry wait", GalleryStop::RetryWait, "cancelled: gallery batch retry sleep", 0},
  };
  const auto phone = on_phone();
  ASSERT_EQ(phone.size(), 25u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account(std::string("case") + std::to_string(&c - cases) + "@example.com");

    platform::CancellationToken cancel;
    std::shared_ptr<platform::Clock> with = clock;
    std::shared_ptr<platform::EventSink> events = sink;
    std::optional<test::OpenWatch> watch;
    std::string endpoint;
    Json script;
    switch (c.stop) {
      case GalleryStop::StatusHeld:
        endpoint = "data-sources/status";
        script = {{{"hold", "g"}}};
        break;
      case GalleryStop::SyncStateHeld:
        endpoint = "gallery/sync-state";
        script = {{{"hold", "g"}}};
        break;
      case GalleryStop::Compressing:
        events = std::make_shared<test::CancelWhen>(
            [](std::string_view e, const nlohmann::ordered_json& p) {
              return e == "gallery-progress" && p["phase"] == "processing_images" &&
                     p["done"].get<std::uint64_t>() >= 1;
            },
            cancel);
        break;
      case GalleryStop::Hashing: {
        // Compression writes under temporary names; the fingerprint reads the finished copy.
        const auto cache = *GallerySyncService::backup_cache_dir(fx.root.string());
        fs::create_directories(cache);
        watch.emplace(
            std::vector<fs::path>{cache}, [cancel] { cancel.cancel(); },
            [](const fs::path& p) {
              return p.filename().string().find(".quillmark-tmp") == std::string::npos;
            });
        if (!watch->available()) GTEST_SKIP() << "fanotify permission events are not available";
        break;
      }
      case GalleryStop::HandshakeHeld:
        endpoint = "gallery/upload_with_status";
        script = {{{"hold", "g"}}};
        break;
      case GalleryStop::BatchHeld:
        endpoint = "gallery/upload_with_status";
        script = {{{"action", "pass"}, {"times", 2}}, {{"hold", "g"}}};
        break;
      case GalleryStop::RetryWait:
        standin.script("gallery/upload_with_status",
                       {{{"action", "pass"}}, {{"status", 503}, {"body", "busy"}}});
        with = std::make_shared<CancelOnWait>(clock, cancel);
        break;
    }
    if (!endpoint.empty()) standin.script(endpoint, script);
    const bool processing = c.stop == GalleryStop::Compressing || c.stop == GalleryStop::Hashing;
    auto svc = service(with, events);
    auto running = std::async(std::launch::async, [&] {
      GalleryRunRequest req;
      req.backup_path = fx.root.string();
      req.cancel = cancel;
      req.image_processing_enabled = processing;
      return svc->forward_sync(req);
    });
    if (!endpoint.empty()) {
      // The held request is the last one the script names.
      const std::size_t n = c.stop == GalleryStop::BatchHeld ? 3 : 1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (standin.requests(endpoint).size() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(standin.requests(endpoint).size(), n);
      cancel.cancel();
      standin.admin("POST", "__admin/gates/g/open");
    }
    auto first = running.get();
    watch.reset();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), error::Kind::Cancelled);
    EXPECT_EQ(first.error().fmt(), c.error);
    EXPECT_EQ(view()["asset_ids"].size(), c.stored_before);
    // Once the upload phase began, what was not stored waits in the retry queue.
    const bool uploading = c.stop == GalleryStop::HandshakeHeld ||
                           c.stop == GalleryStop::BatchHeld || c.stop == GalleryStop::RetryWait;
    EXPECT_EQ(pending(), uploading ? phone.size() - c.stored_before : 0u);

    standin.admin("DELETE", "__admin/script");
    auto next = run({}, processing);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->uploaded, phone.size() - c.stored_before);
    EXPECT_EQ(pending(), 0u);
    auto v = view();
    EXPECT_EQ(v["asset_ids"].size(), phone.size());
    for (const auto& id : phone) EXPECT_EQ(v["received"][id], 1) << id;
  }
}

// Records events and runs `act` once, on the emitting thread, at the first event that
// `when` accepts: the run meets what `act` changed at its very next step.
class ActWhen : public test::RecordingSink {
 public:
  using Pred = std::function<bool(std::string_view, const nlohmann::ordered_json&)>;
  ActWhen(Pred when, std::function<void()> act) : when_(std::move(when)), act_(std::move(act)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    RecordingSink::emit(event, payload);
    if (!done_ && when_(event, payload)) {
      done_ = true;
      act_();
    }
  }

 private:
  Pred when_;
  std::function<void()> act_;
  std::atomic<bool> done_{false};
};

// The plain threads of this process: those still bearing its own name, as the run's
// workers do (the image library names its idle helpers, which linger on their own).
// After a cancelled run, what its aborted tasks still do is over once the count is back
// where it was.
std::size_t process_threads() {
  const auto own = platform::read_whole_file("/proc/self/comm");
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    const auto name = platform::read_whole_file(e.path() / "comm");
    n += name && own && *name == *own;
  }
  return n;
}

// A run cancelled while its photos are being compressed aborts the compressions under
// way: none of them reports progress after the run has ended, where it would move the
// next run's card back to "Compressing". The compressions are held in the kernel where
// they open their photos until the run has returned.
TEST_F(GalleryRun, CancelledCompressionsReportNothingAfterTheRun) {
  std::vector<fs::path> files;
  for (const auto& a : fx.photos()["assets"]) {
    if (a["resolved_file_id"].is_null()) continue;
    const std::string id = a["resolved_file_id"];
    files.push_back(fx.root / id.substr(0, 2) / id);
  }
  platform::CancellationToken cancel;
  std::atomic<bool> compressing{false};
  std::promise<void> ended;
  auto run_ended = ended.get_future().share();
  auto events = std::make_shared<ActWhen>(
      [](std::string_view e, const nlohmann::ordered_json& p) {
        return e == "gallery-progress" && p["phase"] == "processing_images";
      },
      [&] { compressing = true; });
  test::OpenWatch watch(
      files,
      [&] {
        cancel.cancel();
        run_ended.wait();
      },
      [&](const fs::path&) { return compressing.load(); });
  if (!watch.available()) GTEST_SKIP() << "fanotify permission events are not available";
  const std::size_t threads_before = process_threads();

  GalleryRunRequest req;
  req.backup_path = fx.root.string();
  req.cancel = cancel;
  auto first = service(nullptr, events)->forward_sync(req);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().fmt(), "cancelled: gallery: cancelled mid image-processing");
  const std::size_t seen = events->events().size();
  ended.set_value();  // the held compressions go on

  // The next run reads the library and finds nothing chosen to send.
  req.cancel = {};
  req.selection = std::unordered_set<std::string>{};
  auto next = service(nullptr, events)->forward_sync(req);
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(test::eventually([&] { return process_threads() <= threads_before; }))
      << "the aborted compressions are still running";

  std::vector<std::string> after;
  const auto all = events->events();
  for (std::size_t i = seen; i < all.size(); ++i) {
    if (all[i].first == "gallery-progress") after.push_back(all[i].second["phase"]);
  }
  EXPECT_EQ(after, (std::vector<std::string>{"reading_library", "complete"}));
}

// A system out of threads refuses a compression worker (the first, or one while another
// works) or a fingerprint worker: the run ends with that error, having sent nothing and
// queued nothing, and the next run sends every photo once.
TEST_F(GalleryRun, RefusedWorkerThreadEndsTheRunAndTheNextSendsAll) {
  const auto phone = on_phone();
  for (std::size_t allowed : {0u, 1u, 5u}) {
    SCOPED_TRACE(allowed);
    fresh_account("refused" + std::to_string(allowed) + "@example.com");
    Result<GalleryRunCounts> r = AppError::internal("not run");
    {
      platform::ThreadRefusalForTest refuse(allowed);
      r = run({}, true);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Internal);
    EXPECT_NE(r.error().message().find("cannot start a thread"), std::string::npos)
        << r.error().message();
    EXPECT_TRUE(view()["received"].empty());
    EXPECT_EQ(pending(), 0u);
    auto next = run({}, true);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->uploaded, phone.size());
    auto v = view();
    for (const auto& id : phone) EXPECT_EQ(v["received"][id], 1) << id;
  }
}

// Two photo files of the backup are links: one to a picture elsewhere on this computer,
// one to a private text file. Neither is compressed, hashed or sent; both count as not
// on the device, whether the links were there when the library was read or were swapped
// in after it was read (when the run reports that it starts compressing); every other
// photo goes once.
TEST_F(GalleryRun, PhotoFilesBehindLinksStayOnThisComputer) {
  struct Case {
    const char* name;
    bool swapped_after_reading;
    bool processing;
  };
  const Case cases[] = {{"links in the backup", false, false},
                        {"links in the backup, compressed", false, true},
                        {"swapped in after reading", true, false},
                        {"swapped in after reading, compressed", true, true}};
  const auto phone = on_phone();
  ASSERT_GE(phone.size(), 3u);
  auto file_of = [&](const std::string& asset) {
    for (const auto& a : fx.photos()["assets"]) {
      if (a["asset_id"] == asset) {
        const std::string id = a["resolved_file_id"];
        return fx.root / id.substr(0, 2) / id;
      }
    }
    ADD_FAILURE() << asset;
    return fs::path();
  };
  // A picture of its own outside the backup, and a private text file.
  const fs::path picture = dir / "outside.jpg";
  const fs::path text = dir / "private.txt";
  test::write_file(picture, platform::read_whole_file(file_of(phone[0])).value() + "elsewhere");
  test::write_file(text, "account number 12345678\n");
  const std::set<std::string> outside_sha = {platform::sha256_file_hex(picture).value(),
                                             platform::sha256_file_hex(text).value()};
  const std::map<std::string, fs::path> linked = {{phone[1], picture}, {phone[2], text}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account(std::string("links") + std::to_string(&c - cases) + "@example.com");
    std::map<fs::path, std::string> kept;  // the backup files, to put back afterwards
    auto plant = [&] {
      for (const auto& [asset, target] : linked) {
        const fs::path f = file_of(asset);
        kept[f] = platform::read_whole_file(f).value();
        fs::remove(f);
        fs::create_symlink(target, f);
      }
    };
    if (!c.swapped_after_reading) plant();
    auto events = std::make_shared<ActWhen>(
        [](std::string_view e, const nlohmann::ordered_json& p) {
          return e == "gallery-progress" && p["phase"] == "processing_images";
        },
        [&] {
          if (c.swapped_after_reading) plant();
        });
    GalleryRunRequest req;
    req.backup_path = fx.root.string();
    req.image_processing_enabled = c.processing;
    auto r = service(nullptr, events)->forward_sync(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->uploaded, phone.size() - 2);
    EXPECT_EQ(r->unresolved, fx.photos()["assets"].size() - phone.size() + 2);
    EXPECT_EQ(r->pending_retry, 0u);
    auto v = view();
    for (const auto& id : phone)
      EXPECT_EQ(v["received"].value(id, 0), linked.contains(id) ? 0 : 1) << id;
    for (const auto& [id, photo] : v["photos"].items())
      EXPECT_FALSE(outside_sha.contains(photo["sha256"].get<std::string>())) << id;

    for (const auto& [f, bytes] : kept) {
      fs::remove(f);
      test::write_file(f, bytes);
    }
  }
}

TEST_F(GalleryRun, HandshakeRefusedAfterARefreshEndsTheRunAndTheNextRunSendsAll) {
  standin.script(
      "gallery/upload_with_status",
      {{{"action", "unauthorized"}}, {{"status", 403}, {"body", {{"detail", "Not allowed"}}}}});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), std::string("net.http_403"));
  const auto asked = standin.requests("gallery/upload_with_status");
  ASSERT_EQ(asked.size(), 2u) << "one repeat after the 401, none after the 403";
  EXPECT_NE(asked[0]["authorization"], asked[1]["authorization"]);
  EXPECT_EQ(tokens->refreshes, 1);
  EXPECT_TRUE(tokens->ended.empty());
  EXPECT_TRUE(view()["asset_ids"].empty());
  EXPECT_EQ(clock->slept(), std::chrono::milliseconds(0));
  auto next = run();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->uploaded, on_phone().size());
}

TEST_F(GalleryRun, LibraryKeptOnlyInICloudSendsNothingAndSaysWhy) {
  // The phone keeps every photo in iCloud: the library lists them, the backup holds no
  // file of any.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((fx.root / "Manifest.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db,
                           "DELETE FROM Files WHERE domain = 'CameraRollDomain' AND "
                           "relativePath LIKE 'Media/DCIM/%'",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    sqlite3_close(db);
  }
  const std::uint64_t listed = fx.photos()["assets"].size();
  auto r = run();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->uploaded, 0u);
  EXPECT_EQ(r->in_run, listed);
  EXPECT_EQ(r->unresolved, listed);
  EXPECT_EQ(standin.requests("gallery/upload_with_status").size(), 0u) << "no handshake";
  const auto last = sink->payloads("gallery-progress").back();
  EXPECT_EQ(last["phase"], "complete");
  EXPECT_EQ(last["phaseText"], "No photos available locally. " + std::to_string(listed) +
                                   " are in iCloud \u2014 disable iCloud Photos to sync them.");
}

// A library whose log holds frames is read through a snapshot copy in the cache (the
// library and its log, which can be as large as the library): the copy goes when the
// run ends, however it ends.
TEST_F(GalleryRun, TheLibrarySnapshotGoesWhenTheRunEnds) {
  fx = test::generate_photos(dir / "wal",
                             "--heic-source none --photos-count 12 --photos-wal frames");
  const fs::path snapshots = fs::path(db_path).parent_path() / "photos_snapshot";
  struct Case {
    const char* name;
    const char* upload_script;  // the photo uploads' answer; null: as the service answers
    bool cancel_while_compressing;
    bool ends_well;
  };
  const Case cases[] = {
      {"run that ends well", nullptr, false, true},
      {"run the service ends", "user_not_found", false, false},
      {"cancelled run", nullptr, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account(std::string("snap") + std::to_string(&c - cases) + "@example.com");
    if (c.upload_script)
      standin.script("gallery/upload_with_status", {{{"action", c.upload_script}}});
    platform::CancellationToken cancel;
    std::shared_ptr<platform::EventSink> events = sink;
    if (c.cancel_while_compressing) {
      events = std::make_shared<test::CancelWhen>(
          [](std::string_view e, const nlohmann::ordered_json& p) {
            return e == "gallery-progress" && p["phase"] == "processing_images";
          },
          cancel);
    }
    logging::Capture cap;
    GalleryRunRequest req;
    req.backup_path = fx.root.string();
    req.cancel = cancel;
    req.image_processing_enabled = c.cancel_while_compressing;
    auto r = service(nullptr, events)->forward_sync(req);
    EXPECT_EQ(r.has_value(), c.ends_well) << (r ? "" : r.error().fmt());
    ASSERT_EQ(
        cap.find("Photos.sqlite has WAL frames; opened a snapshot with the WAL applied").size(),
        1u);
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(snapshots, ec))
      left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    standin.admin("DELETE", "__admin/script");
  }
}

TEST(GalleryRunRules, BatchErrorClasses) {
  struct Case {
    AppError e;
    bool permanent;
  };
  const Case cases[] = {
      {AppError::network("net.http_4xx", "x", 400), true},
      {AppError::network("net.http_403", "x", 403), true},
      {AppError::network("net.http_404", "x", 404), true},
      {AppError::network("net.http_4xx", "x", 408), false},
      {AppError::network("net.http_4xx", "x", 429), false},
      {AppError::network("net.http_5xx", "x", 503), false},
      {AppError::network("net.timeout", "x"), false},
      {AppError::auth("auth.user_not_found", "x"), true},
      {AppError::parse("x"), false},
      {AppError::other("x"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_permanent_batch_error(c.e), c.permanent) << c.e.message() << c.e.code();
  EXPECT_TRUE(
      is_session_gone(AppError::auth("auth.unspecified", "ensure_valid_token: no session")));
  EXPECT_FALSE(is_session_gone(AppError::auth("auth.unspecified", "refresh_locked: busy")));
}

TEST(GalleryRunRules, RetryRecordsComeFirstAndOnce) {
  auto dto = [](const char* id) {
    return GalleryAssetDto{id, std::nullopt, "", "", "", {}, {}, 0, {}, {}};
  };
  auto merged =
      merge_retry_with_fresh({dto("R1"), dto("A")}, {dto("A"), dto("B"), dto("R1"), dto("C")});
  std::vector<std::string> ids;
  for (auto& m : merged) ids.push_back(m.asset_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"R1", "A", "B", "C"}));
}

}  // namespace
}  // namespace qm::gallery
