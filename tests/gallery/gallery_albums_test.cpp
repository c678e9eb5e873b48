// The picker's album list and per-album photo lists against generated libraries in
// every placement and schema variant, and the browser's own rules on small tables.
#include "gallery/gallery_albums.h"

#include <gtest/gtest.h>

#include <map>

#include "gallery/fixtures.h"
#include "support/test_env.h"

namespace qm::gallery {
namespace {
namespace fs = std::filesystem;
using namespace gallery_library;

std::optional<std::string> opt_str(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

class AlbumVariants : public ::testing::TestWithParam<const char*> {};

TEST_P(AlbumVariants, ListsWhatTheGeneratorExpects) {
  test::TempDir dir;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto fx = test::generate_photos(
      dir / "fx", std::string("--heic-source none --photos-count 60 ") + GetParam());
  const auto& p = fx.photos();
  auto albums = gallery_albums::list_albums(fx.root.string());
  if (!p["schema_error"].is_null()) {
    ASSERT_FALSE(albums);
    return;
  }
  ASSERT_TRUE(albums) << albums.error().message();
  if (p["collections"].is_null()) {
    EXPECT_TRUE(albums->empty());
    return;
  }
  const auto& exp = p["collections"];
  ASSERT_EQ(albums->size(), exp.size());
  for (std::size_t i = 0; i < exp.size(); ++i) {
    const auto& e = exp[i];
    const auto& a = (*albums)[i];
    SCOPED_TRACE(e["albumId"].get<std::string>() + " " + e["title"].get<std::string>());
    EXPECT_EQ(a.album_id, e["albumId"].get<std::string>());
    EXPECT_EQ(a.title, e["title"].get<std::string>());
    EXPECT_EQ(a.asset_count, e["assetCount"].get<std::uint64_t>());
    EXPECT_EQ(a.unavailable_count, e["unavailableCount"].get<std::uint64_t>());
    EXPECT_EQ(a.cover_asset_id, opt_str(e["coverAssetId"]));
    if (e["coverThumbnailFileId"].is_null()) {
      EXPECT_EQ(a.cover_thumbnail_path, "");
    } else {
      const std::string id = e["coverThumbnailFileId"];
      EXPECT_EQ(a.cover_thumbnail_path, (fx.root / id.substr(0, 2) / id).string());
    }
    EXPECT_EQ(collection_group_name(a.group), e["group"].get<std::string>());
    EXPECT_EQ(a.parent_id, opt_str(e["parentId"]));
    EXPECT_EQ(a.is_folder, e["isFolder"].get<bool>());

    auto assets = gallery_albums::list_assets_for_album(fx.root.string(), a.album_id, std::nullopt);
    ASSERT_TRUE(assets) << assets.error().message();
    std::vector<std::string> ids;
    for (const auto& s : *assets) {
      ids.push_back(s.asset_id);
      EXPECT_TRUE(s.resolved);
      EXPECT_FALSE(s.resolved_path.empty());
      EXPECT_FALSE(s.already_synced);
    }
    EXPECT_EQ(ids, e["assetIds"].get<std::vector<std::string>>());
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, AlbumVariants,
                         ::testing::Values("", "--odd-rows", "--photos-wal frames",
                                           "--photos-location both", "--photos-location missing",
                                           "--photos-schema name-scan",
                                           "--photos-schema no-optional",
                                           "--photos-schema no-hidden-kind"));

TEST(AlbumAssets, SyncedMarksAndUnknownIds) {
  test::TempDir dir;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto fx = test::generate_photos(dir / "fx", "--heic-source none --photos-count 30");
  auto all = gallery_albums::list_assets_for_album(fx.root.string(), "__all__", std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 3u);
  const auto& twins = fx.photos()["twins"];
  auto marked = gallery_albums::list_assets_for_album(
      fx.root.string(), "__all__",
      std::unordered_set<std::string>{(*all)[0].asset_id, twins[0].get<std::string>()});
  ASSERT_TRUE(marked);
  std::size_t synced = 0;
  for (const auto& a : *marked) synced += a.already_synced;
  EXPECT_EQ(marked->front().already_synced, true);
  // The twin with another id but the same name, size and time is not greyed (other
  // name); only the named ids count.
  EXPECT_GE(synced, 2u);
  auto unknown =
      gallery_albums::list_assets_for_album(fx.root.string(), "no-such-album", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
  auto json = (*all)[0].to_json().dump();
  EXPECT_TRUE(json.starts_with(R"({"assetId":)")) << json;
}

// The chooser reads a photo's time as the gallery run does: one without a capture time
// is in every window, so it is listed with none; one dated before 2001 or at 2001
// exactly keeps the 1970 text, a time before any window's start.
TEST(AlbumAssets, APhotoWithoutACaptureTimeIsListedWithoutOne) {
  test::TempDir dir;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (dir / "cfg").string());
  auto fx = test::generate_photos(dir / "fx", "--heic-source none --photos-count 10 --odd-rows");
  std::map<std::string, std::string> id_of;  // odd row -> asset id
  for (const auto& a : fx.photos()["assets"])
    if (!a["odd"].is_null()) id_of[a["odd"]] = a["asset_id"];
  auto all = gallery_albums::list_assets_for_album(fx.root.string(), "__all__", std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, nlohmann::json> listed;
  for (const auto& a : *all) listed[a.asset_id] = a.to_json()["takenAt"];
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"NULL ZDATECREATED", nullptr},
      {"date before 2001", "1970-01-01T00:00:00.000"},
      {"ZDATECREATED 0", "1970-01-01T00:00:00.000"},
  };
  for (const auto& [odd, want] : cases) {
    ASSERT_TRUE(id_of.count(odd)) << odd;
    ASSERT_TRUE(listed.count(id_of[odd])) << odd << " is on the device";
    EXPECT_EQ(listed[id_of[odd]], want) << odd;
  }
}

TEST(LibraryRules, TitlesMergesAndIdentifiers) {
  EXPECT_EQ(join_title("Paris", std::nullopt), "Paris");
  EXPECT_EQ(join_title("Paris", "   "), "Paris");
  EXPECT_EQ(join_title("Paris", " 2023"), "Paris \u00b7  2023");
  EXPECT_EQ(quote_identifier("Z_28ASSETS"), "\"Z_28ASSETS\"");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");

  std::vector<PhotoRecord> photos(4);
  for (int i = 0; i < 4; ++i) photos[i].pk = 10 + i;  // newest first: 10, 11, 12, 13
  std::vector<CollectionRecord> recs{
      {"m1", "Paris", {13, 11}, {}, false, CollectionGroup::Memories},
      {"m2", " paris ", {12, 11}, {}, false, CollectionGroup::Memories},
      {"m3", "Rome", {13, 13}, {}, false, CollectionGroup::Memories}};
  EXPECT_EQ(merge_same_title(recs, photos), 1u);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].id, "m1");
  EXPECT_EQ(recs[0].asset_pks, (std::vector<std::int64_t>{11, 12, 13}));
  EXPECT_EQ(recs[1].asset_pks, (std::vector<std::int64_t>{13}));
}

TEST(LibraryRules, FoldersGatherEverythingBelowThem) {
  std::vector<PhotoRecord> photos(5);
  for (int i = 0; i < 5; ++i) photos[i].pk = i + 1;
  std::vector<CollectionRecord> cols{
      {"folder:1", "Trips", {}, {}, true, CollectionGroup::Albums},
      {"folder:2", "2023", {}, "folder:1", true, CollectionGroup::Albums},
      {"3", "Paris", {4, 2}, "folder:2", false, CollectionGroup::Albums},
      {"4", "Family", {2, 5}, "folder:1", false, CollectionGroup::Albums},
      {"5", "Empty", {}, {}, false, CollectionGroup::Albums},
  };
  EXPECT_EQ(collection_members("folder:1", cols, photos), (std::vector<std::int64_t>{2, 4, 5}));
  EXPECT_EQ(collection_members("folder:2", cols, photos), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(collection_members("5", cols, photos), std::vector<std::int64_t>{});
  EXPECT_EQ(collection_members("nope", cols, photos), std::nullopt);
}

}  // namespace
}  // namespace qm::gallery
