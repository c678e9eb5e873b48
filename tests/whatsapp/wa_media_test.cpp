// Finding WhatsApp media files in a backup and staging copies of them.
#include "whatsapp/wa_media.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "platform/text.h"
#include "wa_fixture.h"

namespace qm::whatsapp::wa_parser {
namespace {

namespace fs = std::filesystem;
using test::Backup;

WaMediaItemDto item(std::int64_t pk, std::optional<std::string> path) {
  WaMediaItemDto i;
  i.z_pk = pk;
  i.message = pk;
  i.local_path = std::move(path);
  return i;
}

TEST(WaResolveMedia, NoPathOpensNothing) {
  std::vector<WaMediaItemDto> items{item(1, std::nullopt)};
  EXPECT_TRUE(resolve_media("/nonexistent", items).has_value());
  EXPECT_FALSE(items[0].backup_file.has_value());

  items.push_back(item(2, "Media/a.jpg"));
  auto r = resolve_media("/nonexistent", items);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Cannot open Manifest.db: "));
}

TEST(WaResolveMedia, FindsListedNonEmptyRegularFilesOnly) {
  Backup b;
  qm::test::TempDir outside;
  qm::test::write_file(outside / "other.jpg", "elsewhere");
  b.add("Message/Media/ok.jpg", "aa01", "jpegdata");
  b.add("Message/Media/empty.jpg", "aa02", "");
  b.add("Message/Media/unwritten.jpg", "aa03", "", /*write=*/false);
  b.add("Message/Media/link.jpg", "aa04", "", false);
  fs::create_directories(b.root() / "aa");
  fs::create_symlink(outside / "other.jpg", b.root() / "aa" / "aa04");
  b.add("Message/Media/climb.jpg", "..", "", false);
  b.add("Message/Media/climb2.jpg", "..aa04", "", false);  // its folder would be ".."
  qm::test::write_file(b.root().parent_path() / "..aa04", "outside the backup");
  std::vector<WaMediaItemDto> items{
      item(1, "Media/ok.jpg"),   item(2, "Media/empty.jpg"), item(3, "Media/unwritten.jpg"),
      item(4, "Media/link.jpg"), item(5, "Media/climb.jpg"), item(6, "Media/unlisted.jpg"),
      item(7, "Media/ok.jpg"),   item(8, std::nullopt),      item(9, "Media/climb2.jpg")};
  logging::Capture cap;
  ASSERT_TRUE(resolve_media(b.root().string(), items).has_value());
  EXPECT_EQ(items[0].backup_file, (b.root() / "aa" / "aa01").string());
  EXPECT_EQ(items[6].backup_file, items[0].backup_file);  // one path, two items
  for (std::size_t k : {1u, 2u, 3u, 4u, 5u, 7u, 8u})
    EXPECT_FALSE(items[k].backup_file.has_value()) << k;
  const std::string zero = "WA media is zero-byte: \"" + (b.root() / "aa" / "aa02").string() + "\"";
  EXPECT_EQ(cap.find(zero).size(), 1u);
  EXPECT_EQ(
      cap.find("WA media missing on disk: \"" + (b.root() / "aa" / "aa03").string() + "\"").size(),
      1u);
  EXPECT_EQ(cap.find("WA media not in Manifest.db: Message/Media/unlisted.jpg").size(), 1u);
  fs::remove(b.root().parent_path() / "..aa04");
}

TEST(WaResolveMedia, ManyPathsGoInChunks) {
  Backup b;
  std::vector<WaMediaItemDto> items;
  std::string rows = "BEGIN;";
  for (int i = 0; i < 1001; ++i) {
    const std::string id = "f" + std::to_string(1000 + i);
    rows += "INSERT INTO Files (fileID, domain, relativePath, flags) VALUES ('" + id + "', '" +
            kWaDomain + "', 'Message/Media/" + std::to_string(i) + ".jpg', 1);";
    qm::test::write_file(b.root() / id.substr(0, 2) / id, "x");
    items.push_back(item(i + 1, "Media/" + std::to_string(i) + ".jpg"));
  }
  test::exec_sql(b.manifest(), rows + "COMMIT;");
  logging::Capture cap;
  ASSERT_TRUE(resolve_media(b.root().string(), items).has_value());
  for (const auto& i : items) EXPECT_TRUE(i.backup_file.has_value()) << i.z_pk;
  auto perf = cap.find("[PERF] WA manifest lookup");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(perf[0], "found")), "1001");
}

class WaMaterializeTest : public ::testing::Test {
 protected:
  qm::test::TempDir tmp;
  fs::path out = tmp / "quillmark_wa_media";
  platform::CancellationToken token;

  WaMediaItemDto resolved(std::int64_t pk, std::optional<std::string> local,
                          const std::string& content) {
    const fs::path src = tmp / "backup" / ("id" + std::to_string(pk));
    qm::test::write_file(src, content);
    auto i = item(pk, std::move(local));
    i.backup_file = src.string();
    return i;
  }
};

TEST_F(WaMaterializeTest, NothingResolvedMakesNoFolder) {
  std::vector<WaMediaItemDto> items{item(1, "Media/a.jpg")};
  ASSERT_TRUE(materialize_media(items, out, token).has_value());
  EXPECT_FALSE(fs::exists(out));
}

// A backup file swapped for a link after it was resolved: what it leads to elsewhere on
// this computer is never copied for sending.
TEST_F(WaMaterializeTest, FileSwappedForALinkAfterResolvingIsNotCopied) {
  qm::test::TempDir outside;
  qm::test::write_file(outside / "secret.txt", "private text");
  std::vector<WaMediaItemDto> items{resolved(1, "Media/a.jpg", "mine"),
                                    resolved(2, "Media/b.jpg", "swapped")};
  fs::remove(*items[1].backup_file);
  fs::create_symlink(outside / "secret.txt", *items[1].backup_file);
  ASSERT_TRUE(materialize_media(items, out, token).has_value());
  ASSERT_TRUE(items[0].staged_file.has_value());
  EXPECT_EQ(qm::test::read_file(*items[0].staged_file), "mine");
  EXPECT_FALSE(items[1].staged_file.has_value());
}

TEST_F(WaMaterializeTest, EqualNamesFromTwoChatsKeepTheirOwnCopies) {
  std::vector<WaMediaItemDto> items{resolved(1, "Media/chatA/IMG-1.jpg", "from A"),
                                    resolved(2, "Media/chatB/IMG-1.jpg", "from B"),
                                    item(3, "Media/none.jpg"), resolved(4, "Media/x/..", "dots"),
                                    resolved(5, "", "empty")};
  ASSERT_TRUE(materialize_media(items, out, token).has_value());
  ASSERT_TRUE(items[0].staged_file && items[1].staged_file);
  EXPECT_NE(*items[0].staged_file, *items[1].staged_file);
  EXPECT_EQ(fs::path(*items[0].staged_file).filename(), "IMG-1.jpg");
  EXPECT_EQ(fs::path(*items[1].staged_file).filename(), "IMG-1.jpg");
  EXPECT_EQ(qm::test::read_file(*items[0].staged_file), "from A");
  EXPECT_EQ(qm::test::read_file(*items[1].staged_file), "from B");
  EXPECT_FALSE(items[2].staged_file.has_value());
  // A stored path without a usable last name falls back to the backup file's id.
  ASSERT_TRUE(items[3].staged_file && items[4].staged_file);
  EXPECT_EQ(fs::path(*items[3].staged_file).filename(), "id4");
  EXPECT_EQ(fs::path(*items[4].staged_file).filename(), "id5");
  // Every copy lies in a subfolder of its own inside the staging folder.
  for (std::size_t k : {0u, 1u, 3u, 4u}) {
    const fs::path p(*items[k].staged_file);
    EXPECT_EQ(p.parent_path().filename(), std::to_string(items[k].z_pk));
    EXPECT_EQ(p.parent_path().parent_path().parent_path(), out);
  }
  // A second run stages into a new run folder: an earlier run's copies are not replaced.
  std::vector<WaMediaItemDto> again{resolved(1, "Media/chatA/IMG-1.jpg", "second run")};
  ASSERT_TRUE(materialize_media(again, out, token).has_value());
  EXPECT_NE(*again[0].staged_file, *items[0].staged_file);
  EXPECT_EQ(qm::test::read_file(*items[0].staged_file), "from A");
}

TEST_F(WaMaterializeTest, AFailedCopyLeavesTheItemUnstaged) {
  auto gone = resolved(1, "Media/a.jpg", "x");
  fs::remove(*gone.backup_file);
  std::vector<WaMediaItemDto> items{gone, resolved(2, "Media/b.jpg", "y")};
  logging::Capture cap;
  ASSERT_TRUE(materialize_media(items, out, token).has_value());
  EXPECT_FALSE(items[0].staged_file.has_value());
  EXPECT_TRUE(items[1].staged_file.has_value());
  EXPECT_EQ(cap.find("Failed to copy WA media a.jpg: No such file or directory").size(), 1u);
}

// A stored name longer than a file system takes (255 bytes) is staged under a shorter
// one that keeps its extension and cuts no character in two.
TEST_F(WaMaterializeTest, ANameLongerThanAFileSystemTakesIsShortened) {
  std::string long_name;
  for (std::size_t i = 0; i < 150; ++i) long_name += "\xC3\xA9";  // 300 bytes of "é"
  long_name += ".jpg";
  std::vector<WaMediaItemDto> items{resolved(1, "Media/" + long_name, "long"),
                                    resolved(2, "Media/short.jpg", "short")};
  ASSERT_TRUE(materialize_media(items, out, token).has_value());
  ASSERT_TRUE(items[0].staged_file.has_value());
  const std::string staged = fs::path(*items[0].staged_file).filename().string();
  EXPECT_LE(staged.size(), 255u);
  EXPECT_TRUE(staged.ends_with(".jpg")) << staged;
  EXPECT_TRUE(platform::valid_utf8(staged)) << staged;
  EXPECT_TRUE(long_name.starts_with(staged.substr(0, staged.size() - 4)));
  EXPECT_EQ(qm::test::read_file(*items[0].staged_file), "long");
  ASSERT_TRUE(items[1].staged_file.has_value());
  EXPECT_EQ(fs::path(*items[1].staged_file).filename(), "short.jpg");
}

TEST_F(WaMaterializeTest, CancelledBeforeTheFirstCopy) {
  std::vector<WaMediaItemDto> items{resolved(1, "Media/a.jpg", "x")};
  token.cancel();
  auto r = stage_media(items, out, token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(r.error().fmt(), "cancelled: WhatsApp: while staging media");
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(WaMaterializeTest, UnwritableFolderFails) {
  qm::test::write_file(tmp / "file", "not a folder");
  std::vector<WaMediaItemDto> items{resolved(1, "Media/a.jpg", "x")};
  auto r = materialize_media(items, tmp / "file" / "sub", token);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Cannot create WA media output dir: "));
}

}  // namespace
}  // namespace qm::whatsapp::wa_parser
