#include "media/image_processor.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "logging/log.h"
#include "media/hevc_decoder.h"
#include "media/image_fixtures.h"
#include "media/processing_events.h"
#include "media/retry_stage.h"
#include "support/recording_sink.h"
#include "support/test_env.h"

namespace qm::media {
namespace {

namespace fs = std::filesystem;
using test::GpsSpec;

vips::VImage load(const std::string& p) {
  return vips::VImage::new_from_file(p.c_str());
}

// Temporary files of the writer left in `dir`.
int temporaries_in(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    n += e.path().string().ends_with(".quillmark-tmp");
  return n;
}

TEST(ImagePassthrough, ReasonsAndThresholds) {
  test::TempDir dir;
  // A JPEG well under 1 MiB, padded to the exact sizes the rules turn on.
  const auto base = dir / "base.jpg";
  test::save(test::two_tone(300, 200), base);
  auto sized = [&](const std::string& name, std::uint64_t size) {
    const auto p = dir / name;
    fs::copy_file(base, p);
    test::pad_to(p, size);
    return p.string();
  };
  const auto just_under = sized("a", kMiB - 1);
  const auto exactly = sized("b", kMiB);
  const auto over_cap = sized("c", kMiB + 1);
  const auto big = sized("d", 3 * kMiB);

  struct Case {
    const char* what;
    std::string src;
    std::string name;
    ProcessOptions opts;
    std::optional<std::string> reason;  // nullopt: processed
  };
  ProcessOptions on;
  ProcessOptions off;
  off.enabled = false;
  ProcessOptions cap1;
  cap1.max_mb = 1;
  const std::vector<Case> cases = {
      {"one byte under 1 MiB", just_under, "p.jpg", on, "SmallNonHeic { bytes: 1048575 }"},
      {"exactly 1 MiB", exactly, "p.jpg", on, std::nullopt},
      {"upper-case extension", exactly, "photo.JPG", on, std::nullopt},
      {"exactly the cap", exactly, "p.jpeg", cap1, std::nullopt},
      {"one byte over the cap", over_cap, "p.jpg", cap1, "FileTooLarge { mb: 1, cap_mb: 1 }"},
      {"disabled beats too large", big, "p.png",
       [] {
         ProcessOptions o;
         o.enabled = false;
         o.max_mb = 1;
         return o;
       }(),
       "ImageProcessingDisabled"},
      {"video", big, "clip.mov", on, "UnsupportedExt"},
      {"no extension", big, "IMG_0001", on, "UnsupportedExt"},
      {"disabled", big, "p.jpg", off, "ImageProcessingDisabled"},
  };
  for (const auto& c : cases) {
    logging::Capture cap;
    auto r = process_image(c.src, c.name, c.opts);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    auto lines = cap.find("image_processor passthrough");
    if (c.reason) {
      EXPECT_EQ(*r, passthrough(c.src, fs::file_size(c.src))) << c.what;
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(logging::value_text(*logging::field(lines[0], "reason")), *c.reason) << c.what;
    } else {
      EXPECT_TRUE(r->converted) << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
  // The warning names the sizes in whole MiB.
  logging::Capture cap;
  (void)process_image(over_cap, "p.jpg", cap1);
  bool warned = false;
  for (const auto& r : cap.records())
    warned |= r.message.find(": 1MB > 1MB (passthrough — original file uploaded as-is)") !=
              std::string::npos;
  EXPECT_TRUE(warned);
}

// Outputs are written beside their source, inside a backup folder anyone may have
// filled. A link planted under the temporary name or under the output's name never
// leads the write, or the upload, to another file.
TEST(ImageOutput, PlantedLinksAreNeitherWrittenThroughNorReused) {
  test::TempDir dir;
  test::TempDir elsewhere;
  const auto src = dir / "0a1b2c3d";
  test::save(test::two_tone(1200, 900), dir / "tmp.png");
  fs::rename(dir / "tmp.png", src);
  const auto out = dir / "0a1b2c3d_optimized.png";
  const auto victim = elsewhere / "notes.txt";
  test::write_file(victim, "the user's own file");
  // The temporary name a writer with a fixed name would open, pointing at the victim.
  fs::create_symlink(victim, dir / "0a1b2c3d_optimized.png.quillmark-tmp");
  // The output's own name, pointing at a file newer than the source.
  fs::create_symlink(victim, out);
  fs::last_write_time(victim, fs::last_write_time(src) + std::chrono::seconds(60));

  logging::Capture cap;
  auto r = process_image(src.string(), "chart.png", {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (const auto& rec : cap.records())
    EXPECT_NE(rec.message.rfind("Reusing cached", 0), 0u) << rec.message;
  EXPECT_EQ(r->path, out.string());
  EXPECT_EQ(fs::symlink_status(out).type(),
            fs::file_type::regular);  // the link itself was replaced
  EXPECT_EQ(std::string(load(r->path).get_string("vips-loader")), "pngload");
  EXPECT_EQ(test::read_file(victim), "the user's own file");
  EXPECT_TRUE(fs::is_symlink(dir / "0a1b2c3d_optimized.png.quillmark-tmp"));  // left as found
}

TEST(ImageOutput, NamesFormatsAndReuse) {
  test::TempDir dir;
  // A backed-up PNG has no extension on disk: its type comes from the name.
  const auto png_src = dir / "0a1b2c3d";
  test::save(test::two_tone(1200, 900), dir / "tmp.png");
  fs::rename(dir / "tmp.png", png_src);
  ASSERT_GE(fs::file_size(png_src), kMiB);
  auto r = process_image(png_src.string(), "chart.png", {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->path, (dir / "0a1b2c3d_optimized.png").string());
  EXPECT_EQ(r->mime, "image/png");
  EXPECT_TRUE(r->converted);
  EXPECT_FALSE(r->from_heic);
  EXPECT_EQ(r->size, fs::file_size(r->path));
  EXPECT_EQ(std::string(load(r->path).get_string("vips-loader")), "pngload");
  EXPECT_EQ(temporaries_in(dir.path()), 0);

  // A second call reuses the copy; touching the source makes the next one re-encode.
  {
    logging::Capture cap;
    auto again = process_image(png_src.string(), "chart.png", {});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
    bool reused = false;
    for (const auto& rec : cap.records())
      reused |= rec.message.rfind("Reusing cached optimized output for ", 0) == 0;
    EXPECT_TRUE(reused);
  }
  fs::last_write_time(png_src, fs::last_write_time(r->path) + std::chrono::seconds(5));
  {
    logging::Capture cap;
    ASSERT_TRUE(process_image(png_src.string(), "chart.png", {}).has_value());
    for (const auto& rec : cap.records()) EXPECT_NE(rec.message.rfind("Reusing cached", 0), 0u);
  }
  // An empty leftover output is not reused.
  { std::ofstream(r->path, std::ios::trunc); }
  fs::last_write_time(r->path, fs::last_write_time(png_src) + std::chrono::seconds(5));
  auto rewritten = process_image(png_src.string(), "chart.png", {});
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_GT(fs::file_size(rewritten->path), 0u);

  // JPEG content under a .png name is decoded by content and written as PNG.
  const auto liar = dir / "liar.png";
  test::save(test::two_tone(1200, 900), dir / "liar.jpg", {}, 100);
  fs::rename(dir / "liar.jpg", liar);
  ASSERT_GE(fs::file_size(liar), kMiB);
  auto l = process_image(liar.string(), "liar.png", {});
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->path, (dir / "liar_optimized.png").string());
  EXPECT_EQ(std::string(load(l->path).get_string("vips-loader")), "pngload");

  // A 1200 × 900 JPEG is re-encoded without resizing; a 4032 × 3024 one fits 1440 × 1080.
  for (auto [w, h, ew, eh] :
       std::vector<std::array<int, 4>>{{1200, 900, 1200, 900}, {4032, 3024, 1440, 1080}}) {
    const auto src = dir / ("p" + std::to_string(w) + ".jpg");
    test::save(test::two_tone(w, h), src, {}, 100);
    auto o = process_image(src.string(), "p.jpg", {});
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->path, (dir / ("p" + std::to_string(w) + "_optimized.jpg")).string());
    auto out = load(o->path);
    EXPECT_EQ(out.width(), ew);
    EXPECT_EQ(out.height(), eh);
    EXPECT_EQ(out.bands(), 3);
  }
}

TEST(ImageOutput, FitIntoTheBox) {
  struct Case {
    std::uint32_t w, h, mw, mh, ew, eh;
  };
  const std::vector<Case> cases = {
      {4032, 3024, 1920, 1080, 1440, 1080}, {1080, 1920, 1920, 1080, 608, 1080},
      {4000, 1000, 1920, 1080, 1920, 480},  {5000, 10, 1920, 1080, 1920, 4},
      {10, 5000, 1920, 1080, 2, 1080},      {3000, 2000, 0, 1000, 1500, 1000},
      {20000, 1, 1920, 1080, 1920, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.mw, c.mh),
              (std::pair<std::uint32_t, std::uint32_t>{c.ew, c.eh}))
        << c.w << "x" << c.h;
  }
}

TEST(ImageOrientation, ExifOrientationIsAppliedBeforeTheFit) {
  test::TempDir dir;
  // Left half dark, right half bright. Each orientation moves the dark half somewhere
  // else: say where it should end up after the turn.
  enum Dark { Left, Right, Top, Bottom };
  struct Case {
    std::uint16_t orientation;
    bool swapped;
    Dark dark;
  };
  const std::vector<Case> cases = {
      {1, false, Left}, {2, false, Right}, {3, false, Right}, {4, false, Left},
      {5, true, Top},   {6, true, Top},    {7, true, Bottom}, {8, true, Bottom},
  };
  for (const auto& c : cases) {
    const auto src = dir / ("o" + std::to_string(c.orientation) + ".jpg");
    test::save(test::two_tone(2400, 1600), src, test::make_exif(c.orientation, std::nullopt), 100);
    ASSERT_EQ(exif_orientation(src.string()), c.orientation);
    auto r = process_image(src.string(), "x.jpg", {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto out = load(r->path);
    if (c.swapped) {
      EXPECT_EQ(out.width(), 720) << c.orientation;
      EXPECT_EQ(out.height(), 1080) << c.orientation;
    } else {
      EXPECT_EQ(out.width(), 1620) << c.orientation;
      EXPECT_EQ(out.height(), 1080) << c.orientation;
    }
    const int w = out.width(), h = out.height();
    const double left = out.crop(0, 0, w / 2, h).avg(),
                 right = out.crop(w / 2, 0, w - w / 2, h).avg();
    const double top = out.crop(0, 0, w, h / 2).avg(),
                 bottom = out.crop(0, h / 2, w, h - h / 2).avg();
    switch (c.dark) {
      case Left:
        EXPECT_LT(left, right - 50) << c.orientation;
        break;
      case Right:
        EXPECT_LT(right, left - 50) << c.orientation;
        break;
      case Top:
        EXPECT_LT(top, bottom - 50) << c.orientation;
        break;
      case Bottom:
        EXPECT_LT(bottom, top - 50) << c.orientation;
        break;
    }
    // The output carries no orientation of its own, so viewers do not turn it again.
    EXPECT_EQ(exif_orientation(r->path).value_or(1), 1) << c.orientation;
  }
}

TEST(ImageOrientation, StreamedPreparationLooksLikeTurningTheWholePicture) {
  // A large picture is read line by line into the reducer and only the reduced picture is
  // turned. The result must look like the whole picture decoded, turned, then reduced and
  // saved, as it was made before: the same size and the same pixels, or (turned a
  // quarter) within a small difference on average.
  test::TempDir dir;
  for (std::uint16_t o = 1; o <= 8; ++o) {
    const auto src = dir / ("s" + std::to_string(o) + ".jpg");
    test::save(test::two_tone(3000, 2000, 12), src, test::make_exif(o, std::nullopt), 100);
    ASSERT_GE(fs::file_size(src), kMiB);
    auto r = process_image(src.string(), "s.jpg", {});
    ASSERT_TRUE(r.has_value()) << r.error().message();

    auto whole = decode_other(src.string());
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(auto_orient(*whole, src.string()).has_value());
    const auto w = static_cast<std::uint32_t>(whole->width());
    const auto h = static_cast<std::uint32_t>(whole->height());
    const auto [nw, nh] = fit_within(w, h, 1920, 1080);
    Image reference{whole->pixels
                        .reduce(static_cast<double>(w) / nw, static_cast<double>(h) / nh,
                                vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3))
                        .crop(0, 0, static_cast<int>(nw), static_cast<int>(nh))};
    const auto ref_path = dir / ("ref" + std::to_string(o) + ".jpg");
    ASSERT_TRUE(encode_image(reference, ref_path, OutputFormat::Jpeg, 75).has_value());

    auto ours = load(r->path), theirs = load(ref_path.string());
    ASSERT_EQ(ours.width(), theirs.width()) << o;
    ASSERT_EQ(ours.height(), theirs.height()) << o;
    const double diff = (ours - theirs).abs().avg();
    if (o <= 4) {
      // Mirrored or half-turned, the reducer meets the same pixels in the same order.
      EXPECT_EQ(diff, 0.0) << "orientation " << o;
    } else {
      // Turned a quarter, rows and columns swap roles in the reducer, whose two passes
      // round differently: a level here and there, well under one on average.
      EXPECT_LT(diff, 1.0) << "orientation " << o;
    }
  }
}

TEST(ImageOrientation, MirrorsMatchTheirDefinition) {
  // 2 mirrors horizontally and 4 vertically; 5 and 7 mirror, then turn. Checked on a
  // picture dark only in its top-left quarter.
  test::TempDir dir;
  ensure_vips();
  auto x = vips::VImage::xyz(400, 300);
  auto quarter = ((x.extract_band(0) < 200) & (x.extract_band(1) < 150))
                     .ifthenelse(20, 230)
                     .cast(VIPS_FORMAT_UCHAR);
  auto img = quarter.bandjoin(quarter).bandjoin(quarter);
  struct Case {
    std::uint16_t o;
    int qx, qy;  // which quarter (0/1, 0/1) is dark afterwards
  };
  for (const auto& c : std::vector<Case>{
           {2, 1, 0}, {3, 1, 1}, {4, 0, 1}, {5, 0, 0}, {6, 1, 0}, {7, 1, 1}, {8, 0, 1}}) {
    const auto p = dir / ("q" + std::to_string(c.o) + ".jpg");
    test::save(img, p, test::make_exif(c.o, std::nullopt), 100);
    Image decoded{vips::VImage::new_from_file(p.c_str()).copy_memory()};
    ASSERT_TRUE(auto_orient(decoded, p.string()).has_value());
    const int w = decoded.width(), h = decoded.height();
    const double v = decoded.pixels.crop(c.qx * w / 2, c.qy * h / 2, w / 2, h / 2).avg();
    EXPECT_LT(v, 60) << "orientation " << c.o;
  }
  // A file without Exif is an error the caller skips; the image is unchanged.
  const auto plain = dir / "plain.png";
  test::save(img, plain);
  Image decoded{vips::VImage::new_from_file(plain.c_str()).copy_memory()};
  auto r = auto_orient(decoded, plain.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("AutoOrient read EXIF: ", 0), 0u);
  EXPECT_EQ(decoded.width(), 400);
  auto missing = auto_orient(decoded, (dir / "nope.jpg").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);
}

TEST(ImageGps, ReadsSignedDegreesAndRejectsBadValues) {
  test::TempDir dir;
  using R = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  const R lat = {{52, 1}, {30, 1}, {0, 1}};       // 52.5
  const R lon = {{13, 1}, {24, 1}, {3600, 100}};  // 13.41
  struct Case {
    const char* what;
    GpsSpec gps;
    std::optional<std::pair<double, double>> expected;
  };
  const std::vector<Case> cases = {
      {"north east", {lat, "N", lon, "E"}, std::pair{52.5, 13.41}},
      {"south west", {lat, "S", lon, "W"}, std::pair{-52.5, -13.41}},
      {"lower-case s stays positive", {lat, "s", lon, "E"}, std::pair{52.5, 13.41}},
      {"empty reference stays positive", {lat, "", lon, ""}, std::pair{52.5, 13.41}},
      {"no references", {lat, std::nullopt, lon, std::nullopt}, std::pair{52.5, 13.41}},
      {"two elements", {{{52, 1}, {30, 1}}, "N", lon, "E"}, std::nullopt},
      {"longitude missing", {lat, "N", {}, std::nullopt}, std::nullopt},
      {"zero denominator", {{{52, 1}, {30, 0}, {0, 1}}, "N", lon, "E"}, std::nullopt},
      {"latitude out of range", {{{95, 1}, {0, 1}, {0, 1}}, "N", lon, "E"}, std::nullopt},
      {"longitude out of range", {lat, "N", {{181, 1}, {0, 1}, {0, 1}}, "E"}, std::nullopt},
      {"minutes out of range", {{{10, 1}, {75, 1}, {0, 1}}, "N", lon, "E"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = dir / "g.jpg";
    test::save(test::two_tone(64, 48), p, test::make_exif(std::nullopt, c.gps));
    auto g = exif_gps(p.string());
    ASSERT_EQ(g.has_value(), c.expected.has_value()) << c.what;
    if (g) {
      EXPECT_NEAR(g->first, c.expected->first, 1e-9) << c.what;
      EXPECT_NEAR(g->second, c.expected->second, 1e-9) << c.what;
    }
  }
  EXPECT_FALSE(exif_gps((dir / "missing.jpg").string()).has_value());
  const auto noexif = dir / "n.png";
  test::save(test::two_tone(8, 8), noexif);
  EXPECT_FALSE(exif_gps(noexif.string()).has_value());
}

TEST(ImageGps, ReadFromEveryKindThatStoresExifAndNeverFromOtherFiles) {
  test::TempDir dir;
  const auto exif = test::make_exif(
      std::nullopt, GpsSpec{{{52, 1}, {30, 1}, {0, 1}}, "N", {{13, 1}, {24, 1}, {36, 1}}, "E"});
  auto img = test::two_tone(64, 48).copy();
  vips_image_set_blob_copy(img.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
  // Each kind written by libvips with the block; the JPEG then loses its extension, since
  // the name says nothing about what a file is.
  for (const char* ext : {".jpg", ".png", ".webp"}) {
    auto p = dir / ("p" + std::string(ext));
    img.write_to_file(p.c_str());
    if (std::string(ext) == ".jpg") {
      fs::rename(p, dir / "photo");
      p = dir / "photo";
    }
    auto g = exif_gps(p.string());
    ASSERT_TRUE(g.has_value()) << ext;
    EXPECT_NEAR(g->first, 52.5, 1e-9) << ext;
    EXPECT_NEAR(g->second, 13.41, 1e-9) << ext;
  }
  // Files that are no picture, whatever their name, have no place and no error.
  const std::vector<std::pair<const char*, std::string>> others = {
      {"voice.jpg", std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(4000, 'a')},
      {"clip.m4a", std::string("\0\0\0\x20"
                               "ftypM4A ",
                               12) +
                       std::string(4000, 'b')},
      {"note.txt", "GPS 52.5 13.41\n"},
      {"tiny.png", "\x89P"},
      {"empty.jpg", ""},
  };
  for (const auto& [name, bytes] : others) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    EXPECT_FALSE(exif_gps(p.string()).has_value()) << name;
  }
}

// Bytes of a file and back.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string be16(std::size_t n) {
  return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}
std::string le32(std::size_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

TEST(ImageGps, ContainersAreReadAsLibvipsReadsThem) {
  test::TempDir dir;
  const auto exif = test::make_exif(
      std::nullopt, GpsSpec{{{52, 1}, {30, 1}, {0, 1}}, "N", {{13, 1}, {24, 1}, {36, 1}}, "E"});
  auto with = test::two_tone(64, 48).copy();
  vips_image_set_blob_copy(with.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
  const auto plain = test::two_tone(64, 48);
  // Without a block of its own an image is written with none ("strip"): libvips would
  // make one up from the image's resolution.
  auto written = [&](const vips::VImage& img, const char* ext) {
    const auto p = dir / ("w" + std::string(ext));
    const bool none = img.get_typeof(VIPS_META_EXIF_NAME) == 0;
    img.write_to_file(p.c_str(), vips::VImage::option()->set("strip", none));
    return slurp(p);
  };
  const std::string jpg = written(with, ".jpg"), jpg_plain = written(plain, ".jpg");
  const std::string png = written(with, ".png"), webp = written(with, ".webp");
  const std::string webp_plain = written(plain, ".webp");
  const std::string exif_text(exif.begin(), exif.end());
  const std::string app1 = "\xFF\xE1" + be16(exif_text.size() + 2) + exif_text;
  const std::string xmp_body = "http://ns.adobe.com/xap/1.0/ <x/>";
  const std::string xmp = "\xFF\xE1" + be16(xmp_body.size() + 2) + xmp_body;
  const std::size_t sos = jpg.find("\xFF\xDA");
  const std::size_t sof = jpg_plain.find("\xFF\xC0");
  // PNG chunks: the signature, then length, type, data, CRC.
  auto png_chunk = [&](const std::string& type) {
    for (std::size_t at = 8; at + 8 <= png.size();) {
      const std::size_t len = (std::uint8_t(png[at]) << 24) | (std::uint8_t(png[at + 1]) << 16) |
                              (std::uint8_t(png[at + 2]) << 8) | std::uint8_t(png[at + 3]);
      if (png.compare(at + 4, 4, type) == 0) return std::pair{at, len + 12};
      at += len + 12;
    }
    return std::pair{std::string::npos, std::size_t{0}};
  };
  const auto [exif_at, exif_len] = png_chunk("eXIf");
  const auto [idat_at, idat_len] = png_chunk("IDAT");
  ASSERT_NE(exif_at, std::string::npos);
  ASSERT_NE(sos, std::string::npos);
  ASSERT_NE(sof, std::string::npos);
  std::string png_late = png;
  {
    const std::string chunk = png.substr(exif_at, exif_len);
    png_late.erase(exif_at, exif_len);
    png_late.insert(png_late.find("IEND") - 4, chunk);
  }
  std::string png_tail =
      png_late.substr(0, png_late.find("IEND") - 4) + png.substr(png.size() - 12);
  // A simple WebP (its image chunk alone, no VP8X) with an EXIF chunk after the image.
  std::string webp_simple;
  for (std::size_t at = 12; at + 8 <= webp_plain.size();) {
    const std::size_t len = std::uint8_t(webp_plain[at + 4]) |
                            (std::uint8_t(webp_plain[at + 5]) << 8) |
                            (std::uint8_t(webp_plain[at + 6]) << 16);
    const std::size_t whole = 8 + len + (len & 1);
    if (webp_plain.compare(at, 3, "VP8") == 0 && webp_plain[at + 3] != 'X')
      webp_simple = "RIFF0000WEBP" + webp_plain.substr(at, whole);
    at += whole;
  }
  ASSERT_FALSE(webp_simple.empty());
  webp_simple += "EXIF" + le32(exif_text.size()) + exif_text;
  if (exif_text.size() % 2) webp_simple.push_back('\0');
  webp_simple.replace(4, 4, le32(webp_simple.size() - 8));
  std::string jpg_no_frame = jpg_plain;
  {
    const std::size_t len =
        (std::uint8_t(jpg_no_frame[sof + 2]) << 8) | std::uint8_t(jpg_no_frame[sof + 3]);
    jpg_no_frame.erase(sof, len + 2);
    jpg_no_frame.insert(2, app1);
  }

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"jpeg as written", jpg},
      {"jpeg, XMP before Exif", "\xFF\xD8" + xmp + app1 + jpg_plain.substr(2)},
      {"jpeg, Exif after a comment and stray bytes",
       "\xFF\xD8\xFF\xFE" + be16(7) + "hello" + "junk" + app1 + jpg_plain.substr(2)},
      {"jpeg, fill bytes before a marker",
       "\xFF\xD8\xFF\xFF\xFF" + app1.substr(1) + jpg_plain.substr(2)},
      {"jpeg cut before its scan", jpg.substr(0, sos - 10)},
      {"jpeg without a frame header", jpg_no_frame},
      {"jpeg, Exif after the scan", jpg_plain.substr(0, jpg_plain.size() - 2) + app1 + "\xFF\xD9"},
      {"jpeg with an unknown marker",
       "\xFF\xD8\xFF\xF3" + be16(4) + "ab" + app1 + jpg_plain.substr(2)},
      {"png as written", png},
      {"png, eXIf after the image data", png_late},
      {"png cut inside the image data", png.substr(0, idat_at + idat_len / 2)},
      {"png cut before the image data", png.substr(0, idat_at - 3)},
      {"png, eXIf then the end without IEND", png_tail},
      {"webp as written", webp},
      {"webp cut short", webp.substr(0, webp.size() - 7)},
      {"webp simple with an EXIF chunk", webp_simple},
      {"webp with another Exif block", webp_plain},
  };
  for (const auto& [name, bytes] : cases) {
    const auto p = dir / "case";
    spill(p, bytes);
    // libvips' own reading: the header's Exif block, parsed into fields by IFD (the
    // third is GPS).
    bool vips_has = false;
    try {
      auto img = vips::VImage::new_from_file(p.c_str());
      vips_has = img.get_typeof("exif-ifd3-GPSLatitude") != 0;
    } catch (const vips::VError&) {
      vips_error_clear();
    }
    const auto g = exif_gps(p.string());
    EXPECT_EQ(g.has_value(), vips_has) << name;
    if (g) {
      EXPECT_NEAR(g->first, 52.5, 1e-9) << name;
      EXPECT_NEAR(g->second, 13.41, 1e-9) << name;
    }
  }
}

// A chunk whose length claims far more than the file holds is a broken file, read
// without taking that much memory (a damaged backup file must not exhaust the machine).
TEST(ImageGps, ClaimedChunkLengthsBeyondTheFileTakeNoMemory) {
  test::TempDir dir;
  auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const std::string png_head =
      "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0d", 4) + "IHDR" + std::string(13 + 4, '\0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"png eXIf of 2 GiB", png_head + "\x7f\xff\xff\xf0" + "eXIf" + "MM\0\x2a"},
      {"webp EXIF of 4 GiB", "RIFF\xf8\xff\xff\xff" + std::string("WEBPVP8X") + le32(10) +
                                 std::string(10, '\0') + "EXIF\xf0\xff\xff\xff" + "MM\0\x2a"},
  };
  const long before = peak_kib();
  for (const auto& [name, bytes] : cases) {
    const auto p = dir / "case";
    spill(p, bytes);
    EXPECT_FALSE(exif_gps(p.string()).has_value()) << name;
    EXPECT_LT(peak_kib() - before, 256 * 1024) << name << " took the memory it claimed";
  }
}

TEST(ImageGps, LocationDoesNotTravelInsideTheOutput) {
  test::TempDir dir;
  const auto src = dir / "g.jpg";
  test::save(test::two_tone(2400, 1600), src,
             test::make_exif(std::nullopt,
                             GpsSpec{{{1, 1}, {2, 1}, {3, 1}}, "N", {{4, 1}, {5, 1}, {6, 1}}, "E"}),
             100);
  ASSERT_TRUE(exif_gps(src.string()).has_value());
  auto r = process_image(src.string(), "g.jpg", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(exif_gps(r->path).has_value());
}

TEST(ImageDecode, PixelBudgetIsCheckedFromTheHeader) {
  test::TempDir dir;
  // A PNG whose header claims 20000 × 20000 pixels, with almost no data behind it:
  // refused from the header, before anything is allocated for its pixels.
  ensure_vips();
  auto tiny = vips::VImage::black(20000, 20000).cast(VIPS_FORMAT_UCHAR);
  const auto p = dir / "huge.png";
  tiny.pngsave(p.c_str(), vips::VImage::option()->set("compression", 9));
  test::pad_to(p, 2 * kMiB);
  auto r = process_image(p.string(), "huge.png", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::string("internal.unspecified"));
  EXPECT_NE(r.error().message().find("over the limit of 100 megapixels"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(r.error().message().rfind("Decode ", 0), 0u);
}

TEST(ImageDecode, BadInputIsAnErrorNotACrash) {
  test::TempDir dir;
  const auto junk = dir / "junk.jpg";
  test::write_file(junk, std::string(2 * kMiB, 'x'));
  auto r = process_image(junk.string(), "junk.jpg", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Guess format ", 0), 0u) << r.error().message();

  // A JPEG cut in half is found as JPEG and fails while decoding.
  const auto cut = dir / "cut.jpg";
  test::save(test::two_tone(1600, 1200), dir / "whole.jpg", {}, 100);
  auto whole = test::read_file(dir / "whole.jpg");
  test::write_file(cut, whole.substr(0, whole.size() / 2) + std::string(kMiB, '\0'));
  auto c = process_image(cut.string(), "cut.jpg", {});
  if (!c.has_value()) {
    EXPECT_EQ(c.error().kind(), error::Kind::Internal);
  }

  auto missing = process_image((dir / "gone.jpg").string(), "gone.jpg", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Source file not found: " + (dir / "gone.jpg").string());
  EXPECT_EQ(missing.error().kind(), error::Kind::Io);

  auto heic = process_image(junk.string(), "x.HEIC", {});
  ASSERT_FALSE(heic.has_value());
  EXPECT_EQ(heic.error().message().rfind("HEIC read: ", 0), 0u) << heic.error().message();
}

TEST(ImageEncode, FailuresLeaveNoTemporaryFileAndKeepOlderCopy) {
  test::TempDir dir;
  Image img{test::two_tone(64, 48)};
  auto r = encode_image(img, dir / "no" / "such" / "dir" / "x.jpg", OutputFormat::Jpeg, 75);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Create \"", 0), 0u) << r.error().message();
  // Rename over a folder fails: the temporary file goes, the folder stays.
  fs::create_directories(dir / "taken.jpg" / "inside");
  auto r2 = encode_image(img, dir / "taken.jpg", OutputFormat::Jpeg, 75);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message().rfind("Rename ", 0), 0u) << r2.error().message();
  EXPECT_EQ(temporaries_in(dir.path()), 0);
  // Every output format writes something its own loader reads back.
  for (auto f : {OutputFormat::Jpeg, OutputFormat::Png, OutputFormat::Gif, OutputFormat::Bmp,
                 OutputFormat::WebP, OutputFormat::Tiff}) {
    const auto p = dir / (std::string("out.") + format_name(f));
    ASSERT_TRUE(encode_image(img, p, f, 75).has_value()) << format_name(f);
    auto back = vips::VImage::new_from_file(p.c_str());
    EXPECT_EQ(back.width(), 64) << format_name(f);
  }
  // Grey with alpha still becomes three-component JPEG.
  Image grey{
      vips::VImage::black(10, 10, vips::VImage::option()->set("bands", 2)).cast(VIPS_FORMAT_UCHAR)};
  ASSERT_TRUE(encode_image(grey, dir / "g.jpg", OutputFormat::Jpeg, 75).has_value());
  EXPECT_EQ(load((dir / "g.jpg").string()).bands(), 3);
}

TEST(ImageIcc, SourceProfileIsKept) {
  test::TempDir dir;
  ensure_vips();
  // A wide-gamut (Display P3) photo: its profile must reach the copy unchanged.
  VipsBlob* p3 = vips::VImage::profile_load("p3");
  size_t len = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(vips_blob_get(p3, &len));
  const std::string profile(reinterpret_cast<const char*>(bytes), len);
  vips_area_unref(VIPS_AREA(p3));
  auto img = test::two_tone(2400, 1600).copy();
  vips_image_set_blob_copy(img.get_image(), VIPS_META_ICC_NAME, profile.data(), profile.size());
  for (const char* ext : {"jpg", "png"}) {
    const auto src = dir / (std::string("wide.") + ext);
    test::save(img, src, {}, 100);
    auto r = process_image(src.string(), std::string("w.") + ext, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto out = load(r->path);
    ASSERT_NE(out.get_typeof(VIPS_META_ICC_NAME), 0u) << ext;
    size_t n = 0;
    const void* d = out.get_blob(VIPS_META_ICC_NAME, &n);
    EXPECT_EQ(std::string(static_cast<const char*>(d), n), profile) << ext;
  }
}

// The picture libheif's own libde265 decoder makes of a HEIF file, as interleaved RGB
// with row padding removed.
std::string libheif_reference_pixels(const fs::path& path, int* w, int* h) {
  ensure_heif();
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  heif_decoding_options* o = heif_decoding_options_alloc();
  o->decoder_id = "libde265";
  std::string out;
  if (heif_context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    if (heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, o).code ==
        heif_error_Ok) {
      int stride = 0;
      const auto* p = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
      *w = heif_image_get_width(img, heif_channel_interleaved);
      *h = heif_image_get_height(img, heif_channel_interleaved);
      for (int y = 0; y < *h; ++y)
        out.append(reinterpret_cast<const char*>(p) + static_cast<std::size_t>(y) * stride,
                   static_cast<std::size_t>(*w) * 3);
      heif_image_release(img);
    }
    heif_image_handle_release(handle);
  }
  heif_decoding_options_free(o);
  heif_context_free(ctx);
  return out;
}

TEST(ImageHeic, ThreadedDecoderGivesLibheifsOwnPixels) {
  // HEVC pictures are decoded on several threads by a decoder of our own. The pixels
  // must be exactly those of libheif's libde265 decoder: a picture big enough for many
  // parallel rows, one whose width leaves row padding, and the phone's stickers (alpha).
  test::TempDir dir;
  ensure_vips();
  std::vector<fs::path> files;
  for (auto [w, h] : std::vector<std::array<int, 2>>{{1536, 1024}, {333, 517}}) {
    // Encoded by libheif's own tool, in a process of its own (x265 keeps a few bytes for
    // good, which the leak check would count against this test).
    const auto png = dir / ("gen" + std::to_string(w) + ".png");
    const auto p = dir / ("gen" + std::to_string(w) + ".heic");
    test::save(test::two_tone(w, h), png);
    ASSERT_EQ(std::system(
                  ("heif-enc -q 60 -o '" + p.string() + "' '" + png.string() + "' >/dev/null 2>&1")
                      .c_str()),
              0);
    files.push_back(p);
  }
  const fs::path real = test::realdata_dir() / "heic";
  if (fs::exists(real))
    for (const auto& e : fs::directory_iterator(real))
      if (e.path().extension() == ".heic") files.push_back(e.path());
  EXPECT_GE(hevc_decoding_threads(), 1);
  for (const auto& f : files) {
    int w = 0, h = 0;
    const std::string reference = libheif_reference_pixels(f, &w, &h);
    ASSERT_FALSE(reference.empty()) << f;
    auto ours = decode_heic(f.string());
    ASSERT_TRUE(ours.has_value()) << f << ": " << ours.error().message();
    ASSERT_EQ(ours->width(), w) << f;
    ASSERT_EQ(ours->height(), h) << f;
    size_t len = 0;
    void* mem = vips_image_write_to_memory(ours->pixels.get_image(), &len);
    const std::string got(static_cast<const char*>(mem), len);
    g_free(mem);
    EXPECT_TRUE(got == reference) << f << ": pixels differ";
  }
}

TEST(ImageHeic, RealPhotosBecomeJpegTwins) {
  test::TempDir dir;
  const fs::path real = test::realdata_dir() / "heic";
  QM_SKIP_WITHOUT_FOLDER(real);
  ProcessOptions off;
  off.enabled = false;  // HEIC is converted even with processing off
  int seen = 0;
  for (const auto& e : fs::directory_iterator(real)) {
    if (e.path().extension() != ".heic") continue;
    ++seen;
    // A backed-up file has no extension: the twin is "<fileID>.jpg".
    const auto src = dir / ("f" + std::to_string(seen));
    fs::copy_file(e.path(), src);
    auto r = process_image(src.string(), "IMG_000" + std::to_string(seen) + ".HEIC", off);
    ASSERT_TRUE(r.has_value()) << e.path() << ": " << r.error().message();
    EXPECT_EQ(r->path, src.string() + ".jpg");
    EXPECT_EQ(r->mime, "image/jpeg");
    EXPECT_TRUE(r->from_heic);
    EXPECT_TRUE(r->converted);
    auto out = load(r->path);
    EXPECT_EQ(std::string(out.get_string("vips-loader")), "jpegload");
    auto decoded = decode_heic(e.path().string());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(out.width(), decoded->width());
    EXPECT_EQ(out.height(), decoded->height());
    EXPECT_EQ(decoded->pixels.bands(), 3);
    // Same picture: the JPEG differs from the decoded pixels only by its compression.
    EXPECT_LT((out - decoded->pixels).abs().avg(), 8.0) << e.path();
  }
  EXPECT_GT(seen, 0);
  // A named file IMG_0001.HEIC gets IMG_0001.jpg beside it.
  const auto named = dir / "IMG_0001.HEIC";
  fs::copy_file(real / "comic.heic", named);
  auto r = process_image(named.string(), "IMG_0001.HEIC", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, (dir / "IMG_0001.jpg").string());
}

TEST(ImageUploadName, BuildsFromSourceNameAndSentFile) {
  struct Case {
    const char* source;
    const char* sent;
    const char* fallback;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"IMG_1.HEIC", "/tmp/x/abc.jpg", "42", "IMG_1.jpg"},
      {"", "/tmp/x/abc.jpg", "42", "42.jpg"},
      {"IMG_2.PNG", "/tmp/x/abcdef", "42", "IMG_2.png"},
      {"noext", "/tmp/x/abcdef", "42", "noext"},
      {"", "/tmp/x/abcdef", "42", "42"},
      {"report.final.PDF", "/tmp/r_optimized.PDF", "7", "report.final.pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_upload_filename(c.source, c.sent, c.fallback), c.expected) << c.source;
}

TEST(ImageProgress, EmitsProcessingImages) {
  test::RecordingSink app;
  emit_im_processing(app, 3, 10);
  auto evs = app.payloads(kSyncProgressEvent);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(
      evs[0].dump(),
      R"({"phase":"processing_images","done":3,"total":10,"phaseText":"Optimizing attachments · 3/10"})");
}

}  // namespace
}  // namespace qm::media

#include "media/image_tasks.h"

namespace qm::media {
namespace {

TEST(ImageTasks, EveryFileReportsProgressAndGps) {
  test::TempDir dir;
  std::vector<ImageTaskInput> files;
  for (int i = 0; i < 6; ++i) {
    const auto p = dir / ("f" + std::to_string(i));
    const bool with_gps = i % 2 == 0;
    test::save(test::two_tone(64, 48), dir / "tmp.jpg",
               with_gps ? test::make_exif(
                              std::nullopt,
                              test::GpsSpec{
                                  {{10, 1}, {0, 1}, {0, 1}}, "N", {{20, 1}, {0, 1}, {0, 1}}, "W"})
                        : std::vector<std::uint8_t>{});
    fs::rename(dir / "tmp.jpg", p);
    files.push_back({p.string(), "IMG.jpg"});
  }
  files.push_back({(dir / "gone").string(), "x.jpg"});
  test::RecordingSink app;
  auto out = run_im_image_tasks(files, {}, app, 3);
  ASSERT_EQ(out.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(out[i].index, i);
    ASSERT_TRUE(out[i].result.has_value());
    EXPECT_FALSE(out[i].result->converted);  // small files pass through
    EXPECT_EQ(out[i].gps.has_value(), i % 2 == 0);
    if (out[i].gps) {
      EXPECT_DOUBLE_EQ(out[i].gps->second, -20.0);
    }
  }
  EXPECT_FALSE(out[6].result.has_value());
  auto evs = app.payloads(kSyncProgressEvent);
  ASSERT_EQ(evs.size(), 7u);
  std::set<std::uint64_t> done;
  for (const auto& e : evs) {
    done.insert(e["done"].get<std::uint64_t>());
    EXPECT_EQ(e["total"], 7);
  }
  EXPECT_EQ(done, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_GE(image_worker_count(), 1u);
  EXPECT_LE(image_worker_count(), 4u);
}

}  // namespace
}  // namespace qm::media
