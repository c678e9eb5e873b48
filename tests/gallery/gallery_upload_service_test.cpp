// The gallery client against the service stand-in: connection, sync state, the run's
// announcement and photo batches, and the answers it must tell apart (401 once and
// twice, a deleted account, error statuses, refusals, unreadable bodies).
#include "gallery/gallery_upload_service.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "upload/standin.h"

namespace qm::gallery {
namespace {
namespace fs = std::filesystem;

struct GalleryClient : ::testing::Test {
  test::Standin standin;
  std::string uid = standin.seed_user();
  std::shared_ptr<test::StandinTokens> tokens = std::make_shared<test::StandinTokens>(standin);
  // Two slashes at the end: requests still have exactly one between base and path.
  GalleryUploadService client{standin.http(), standin.base() + "/", tokens};
  test::TempDir dir;

  GalleryAssetDto photo(const std::string& id, std::optional<double> lat = std::nullopt) {
    const fs::path p = dir / id;
    test::write_file(p, "bytes of " + id);
    return GalleryAssetDto{id,
                           p.string(),
                           "2024-01-15T10:00:00.250",
                           id + ".HEIC",
                           "DCIM",
                           "image/jpeg",
                           std::nullopt,
                           0,
                           lat,
                           lat ? std::optional<double>(-3.25) : std::nullopt};
  }
  platform::Json view() { return standin.admin("GET", "__admin/gallery/" + uid); }
};

TEST_F(GalleryClient, ConnectsAndReadsTheHeldIds) {
  EXPECT_EQ(client.base_url() + "/", standin.base());
  auto before = client.is_gallery_connected();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(*before);
  ASSERT_TRUE(client.signal_gallery_connected());
  EXPECT_TRUE(client.is_gallery_connected().value());
  standin.admin("POST", "__admin/gallery/" + uid + "/assets", {{"asset_ids", {"a", "b"}}});
  auto ids = client.get_sync_state();
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{"a", "b"}));
  const auto reqs = standin.requests("gallery/sync-state");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/gallery/sync-state");
}

TEST_F(GalleryClient, HandshakeThenBatchStoresThePhotos) {
  test::ScopedTz tz("Etc/GMT-2");
  ASSERT_TRUE(client.send_handshake(2));
  std::vector<GalleryAssetDto> batch{photo("A1", 12.0), photo("A2")};
  batch[1].mime.reset();  // typed by its library name
  auto r = client.upload_batch(batch, 2, 2, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success);
  ASSERT_EQ(r->data.size(), 2u);
  auto v = view();
  ASSERT_EQ(v["runs"].size(), 1u);
  EXPECT_EQ(v["runs"][0]["total_count"], 2);
  EXPECT_EQ(v["runs"][0]["batches"][0]["sync_progress"], "completed");
  const auto& a1 = v["photos"]["A1"];
  EXPECT_EQ(a1["filename"], "A1.jpg");
  EXPECT_EQ(a1["content_type"], "image/jpeg");
  EXPECT_EQ(a1["taken_date"], "2024-01-15T12:00:00.250");
  EXPECT_EQ(a1["latitude"], 12.0);
  EXPECT_EQ(v["photos"]["A2"]["content_type"], "image/heic");
  EXPECT_TRUE(v["photos"]["A2"]["latitude"].is_null());
  // Every byte sent was counted and nothing is left in flight.
  EXPECT_GT(client.meter()->bytes_sent.load(), 0u);
  EXPECT_EQ(client.meter()->in_flight_bytes.load(), 0u);
  EXPECT_EQ(client.meter()->active_uploads.load(), 0u);
}

// A photo whose name a part header cannot carry goes under a name it can, beside the
// rest of its batch.
TEST_F(GalleryClient, ANameWithALineBreakGoesUpUnderASafeName) {
  std::vector<GalleryAssetDto> batch{photo("L1"), photo("L2"), photo("L3")};
  batch[1].filename = "IMG\r\nX-Injected: 1.HEIC";
  auto r = client.upload_batch(batch, 3, 3, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data.size(), 3u);
  auto v = view();
  for (const char* id : {"L1", "L2", "L3"}) EXPECT_TRUE(v["photos"].contains(id)) << id;
  EXPECT_EQ(v["photos"]["L2"]["filename"], "IMG__X-Injected: 1.jpg");
}

TEST_F(GalleryClient, A401IsRepeatedOnceAfterARefresh) {
  standin.script("gallery/upload_with_status", {{{"action", "unauthorized"}}});
  auto ok = client.upload_batch({photo("B1")}, 1, 1, true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(standin.requests("gallery/upload_with_status").size(), 2u);
  EXPECT_EQ(tokens->refreshes, 1);

  standin.script("gallery/sync-state", {{{"action", "unauthorized"}, {"times", 2}}});
  auto twice = client.get_sync_state();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code(), std::string("net.http_401"));
  EXPECT_EQ(twice.error().status(), 401);
  EXPECT_EQ(standin.requests("gallery/sync-state").size(), 2u);
  EXPECT_EQ(tokens->refreshes, 3);
}

TEST_F(GalleryClient, DeletedAccountEndsTheSessionWithoutRepeat) {
  standin.script("gallery/upload_with_status", {{{"action", "user_not_found"}}});
  auto r = client.upload_batch({photo("C1")}, 1, 1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Auth);
  EXPECT_EQ(r.error().code(), std::string("auth.user_not_found"));
  EXPECT_EQ(standin.requests("gallery/upload_with_status").size(), 1u);
  EXPECT_EQ(tokens->refreshes, 0);
  ASSERT_EQ(tokens->ended.size(), 1u);
  EXPECT_EQ(tokens->ended[0], upload::SessionEndReason::AccountDeleted);
}

TEST_F(GalleryClient, ErrorStatusesKeepTheirStatusAndCode) {
  const std::pair<int, const char*> cases[] = {{403, "net.http_403"},
                                               {404, "net.http_404"},
                                               {408, "net.http_4xx"},
                                               {429, "net.http_4xx"},
                                               {503, "net.http_5xx"}};
  for (auto [status, code] : cases) {
    standin.script("gallery/upload_with_status", {{{"status", status}, {"body", "nope"}}});
    auto r = client.upload_batch({photo("D1")}, 1, 1, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), std::string(code)) << status;
    EXPECT_EQ(r.error().status(), status);
    EXPECT_EQ(r.error().endpoint(), std::string("gallery/upload_with_status"));
  }
  EXPECT_EQ(standin.requests("gallery/upload_with_status").size(), 5u);
  // The sync state quotes only the first 256 characters of a body.
  standin.script("gallery/sync-state", {{{"status", 500}, {"body", std::string(1000, 'x')}}});
  auto s = client.get_sync_state();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Gallery sync-state HTTP 500: " + std::string(256, 'x'));
}

TEST_F(GalleryClient, RefusalsAndUnreadableAnswers) {
  standin.admin("POST", "__admin/media-rules", {{"reject", {{"E1", "quota"}}}});
  auto refused = client.upload_batch({photo("E1")}, 1, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::Other);
  EXPECT_EQ(refused.error().message(), "Gallery upload server replied success=false: quota");

  standin.script("gallery/upload_with_status", {{{"action", "malformed"}}});
  auto bad = client.upload_batch({photo("E2")}, 1, 1, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Parse);

  standin.script("gallery/sync-state", {{{"status", 200}, {"body", {{"asset_ids", nullptr}}}}});
  auto null_ids = client.get_sync_state();
  ASSERT_FALSE(null_ids);
  EXPECT_EQ(null_ids.error().code(), std::string("net.unspecified"));
  EXPECT_FALSE(null_ids.error().status().has_value());

  auto missing = photo("E3");
  missing.resolved_path = (dir / "gone").string();
  auto gone = client.upload_batch({missing}, 1, 1, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), error::Kind::Io);
  auto none = photo("E4");
  none.resolved_path.reset();
  auto no_path = client.upload_batch({none}, 1, 1, false);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message(), "Gallery asset E4 has no resolved_path");
  EXPECT_EQ(client.meter()->in_flight_bytes.load(), 0u);
}

TEST_F(GalleryClient, DroppedConnectionIsATransportError) {
  // Every time: the HTTP client itself tries a reused connection that died once more.
  standin.script("gallery/upload_with_status", {{{"action", "drop"}, {"times", 20}}});
  auto r = client.upload_batch({photo("F1")}, 1, 1, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_transport_error())
      << r.error().code() << " " << r.error().message() << " " << r.error().status().value_or(0);
}

}  // namespace
}  // namespace qm::gallery
