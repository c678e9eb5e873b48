// The gallery compressor: byte targets, quality sequence, which photos are converted,
// the cached copy's reuse, and clean-up only inside the cache folder.
#include "gallery/gallery_image_compressor.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "media/image_fixtures.h"
#include "support/recording_sink.h"
#include "support/test_env.h"

namespace qm::gallery {
namespace {
namespace fs = std::filesystem;

TEST(CompressorRules, ByteTargets) {
  const GalleryCompressOptions o;
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {200000, 36000}, {5, 1}, {1, 1}, {0, 1}, {307199, 55295}, {307200, 81920}, {5000000, 81920}};
  for (auto [size, target] : cases) EXPECT_EQ(target_bytes(size, o), target) << size;
}

TEST(CompressorRules, StartingQuality) {
  const GalleryCompressOptions o;
  const std::tuple<std::uint64_t, std::uint64_t, int> cases[] = {
      {100, 50, 80}, {101, 50, 60}, {250, 50, 60},        {251, 50, 40},
      {750, 50, 40}, {751, 50, 25}, {5000000, 81920, 25}, {10, 0, 80}};
  for (auto [size, target, q] : cases)
    EXPECT_EQ(starting_quality(size, target, o), q) << size << "/" << target;
  GalleryCompressOptions tight;
  tight.min_quality = 30;
  tight.max_quality = 50;
  EXPECT_EQ(starting_quality(5000000, 81920, tight), 30);
  EXPECT_EQ(starting_quality(10, 10, tight), 50);
}

TEST(CompressorRules, CopiesAreNamedAfterTheBackupFile) {
  EXPECT_EQ(output_path("/b/ab/abcdef", true, fs::path("/c")), fs::path("/c/abcdef.jpg"));
  EXPECT_EQ(output_path("/b/ab/abcdef", false, fs::path("/c")),
            fs::path("/c/abcdef_optimized.jpg"));
  EXPECT_EQ(output_path("/b/ab/abcdef", false, std::nullopt),
            fs::path("/b/ab/abcdef_optimized.jpg"));
}

struct Compressor : ::testing::Test {
  test::TempDir dir;
  GalleryCompressOptions opts;
  Compressor() { opts.out_dir = dir / "cache"; }
  // A noisy JPEG (no extension, like a backup file) of about `bytes` or more.
  fs::path jpeg(const std::string& name, int w, int h,
                std::optional<std::uint64_t> pad = std::nullopt) {
    const fs::path tmp = dir / (name + ".jpg");
    test::save(test::two_tone(w, h), tmp);
    if (pad) test::pad_to(tmp, *pad);
    const fs::path p = dir / name;
    fs::rename(tmp, p);
    return p;
  }
};

TEST_F(Compressor, LargePhotoFitsTheTargetAndTheBox) {
  const fs::path src = jpeg("big", 3000, 2000);
  auto r = compress_to_target(src, "IMG_0001.JPG", opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->converted);
  EXPECT_FALSE(r->from_heic);
  EXPECT_EQ(r->mime, "image/jpeg");
  EXPECT_EQ(fs::path(r->path), dir / "cache" / "big_optimized.jpg");
  EXPECT_EQ(r->size, fs::file_size(r->path));
  auto out = vips::VImage::new_from_file(r->path.c_str());
  EXPECT_LE(out.width(), 1920);
  EXPECT_LE(out.height(), 1080);
  // Nothing but the copy is left in the cache folder (no temporary file).
  int files = 0;
  for (auto& e : fs::directory_iterator(dir / "cache")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(Compressor, ValidCopyIsReusedAndStaleOnesAreRewritten) {
  const fs::path src = jpeg("photo", 1200, 900);
  auto first = compress_to_target(src, "a.jpeg", opts);
  ASSERT_TRUE(first) << first.error().message();
  const auto t0 = fs::last_write_time(first->path);
  auto again = compress_to_target(src, "a.jpeg", opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(again->path), t0);
  // An empty copy is not reused.
  test::write_file(first->path, "");
  auto rewritten = compress_to_target(src, "a.jpeg", opts);
  ASSERT_TRUE(rewritten);
  EXPECT_GT(fs::file_size(rewritten->path), 0u);
  // A copy older than its source is not reused either.
  fs::last_write_time(rewritten->path, fs::last_write_time(src) - std::chrono::hours(1));
  const auto old = fs::last_write_time(rewritten->path);
  auto fresh = compress_to_target(src, "a.jpeg", opts);
  ASSERT_TRUE(fresh);
  EXPECT_GT(fs::last_write_time(fresh->path), old);
}

TEST_F(Compressor, WhatIsSentUnchanged) {
  const fs::path src = jpeg("plain", 400, 300);
  const auto size = fs::file_size(src);
  struct Case {
    const char* name;
    bool enabled;
  };
  for (const Case c :
       {Case{"x.dng", true}, Case{"noext", true}, Case{"IMG.MOV", true}, Case{"a.JPG", false}}) {
    GalleryCompressOptions o = opts;
    o.enabled = c.enabled;
    auto r = compress_to_target(src, c.name, o);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, (ProcessResult{src.string(), std::nullopt, size, false, false})) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(Compressor, SizeCapIsInclusive) {
  GalleryCompressOptions o = opts;
  o.cap_mb = 1;
  const fs::path at_cap = jpeg("atcap", 200, 200, 1048576);
  const fs::path over = jpeg("over", 200, 200, 1048577);
  auto a = compress_to_target(at_cap, "a.jpg", o);
  auto b = compress_to_target(over, "b.jpg", o);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->converted);
  EXPECT_FALSE(b->converted);
  EXPECT_EQ(b->path, over.string());
}

TEST_F(Compressor, HeicIsConvertedEvenWhenProcessingIsOff) {
  if (std::system("command -v heif-enc >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "heif-enc not installed";
  const fs::path png = dir / "src.png";
  test::save(test::two_tone(640, 480), png);
  const fs::path heic = dir / "heicfile";
  ASSERT_EQ(std::system(("heif-enc -q 50 -o '" + heic.string() + ".heic' '" + png.string() +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  fs::rename(heic.string() + ".heic", heic);
  GalleryCompressOptions o = opts;
  o.enabled = false;
  o.cap_mb = 0;
  auto r = compress_to_target(heic, "IMG_0001.HEIC", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->converted);
  EXPECT_TRUE(r->from_heic);
  EXPECT_EQ(fs::path(r->path), dir / "cache" / "heicfile.jpg");
}

TEST_F(Compressor, FailuresAreErrorsNotHalfFiles) {
  auto missing = compress_to_target(dir / "nope", "a.jpg", opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Gallery compressor: source file not found: " + (dir / "nope").string());
  test::write_file(dir / "junk", std::string(4000, 'x'));
  auto junk = compress_to_target(dir / "junk", "a.jpg", opts);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind(), error::Kind::Internal);
  auto bad_heic = compress_to_target(dir / "junk", "a.heic", opts);
  ASSERT_FALSE(bad_heic);
  EXPECT_TRUE(bad_heic.error().message().starts_with("HEIC read: ")) << bad_heic.error().message();
  // The output folder cannot be made: a file stands where it should be.
  GalleryCompressOptions blocked = opts;
  test::write_file(dir / "blocker", "x");
  blocked.out_dir = dir / "blocker" / "sub";
  auto r = compress_to_target(jpeg("p", 300, 300), "a.jpg", blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Create gallery out dir: ")) << r.error().message();
}

TEST_F(Compressor, RemovesOnlyInsideTheCacheFolder) {
  const fs::path outside = jpeg("keep", 100, 100);
  remove_cached_output(outside, dir / "cache");
  EXPECT_TRUE(fs::exists(outside));
  test::write_file(dir / "cache" / "x_optimized.jpg", "x");
  remove_cached_output(dir / "cache" / "x_optimized.jpg", dir / "cache");
  EXPECT_FALSE(fs::exists(dir / "cache" / "x_optimized.jpg"));
  test::write_file(dir / "cache2" / "y", "y");
  remove_cached_output(dir / "cache2" / "y", dir / "cache");
  EXPECT_TRUE(fs::exists(dir / "cache2" / "y"));
}

TEST_F(Compressor, TaskCountsAndReportsProgress) {
  const fs::path src = jpeg("t", 300, 200);
  test::RecordingSink sink;
  std::atomic<std::uint64_t> finished{2};
  auto out = run_compress_task({src, dir.path(), "x.nope", 7, true}, opts, finished, 0, 10, sink);
  EXPECT_EQ(out.index, 7u);
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.gps);
  auto ev = sink.payloads("gallery-progress");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].dump(),
            "{\"phase\":\"processing_images\",\"done\":3,\"total\":10,\"phaseText\":"
            "\"Compressing photos \u00b7 3/10\"}");
}

}  // namespace
}  // namespace qm::gallery
