// The form field texts and the strict readers of the service's gallery answers.
#include "gallery/gallery_wire.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace qm::gallery {
namespace {

TEST(GalleryWire, TakenDateTravelsAsLocalWallClock) {
  test::ScopedTz tz("America/New_York");
  const std::pair<const char*, const char*> cases[] = {
      {"1970-01-01T00:00:00", "1970-01-01T00:00:00"},
      {"1970-01-01T00:00:00.5", "1970-01-01T00:00:00.5"},
      {"1970-01-01T00:00:00.000", "1970-01-01T00:00:00.000"},
      {"2024-01-15T10:00:00Z", "2024-01-15T10:00:00Z"},
      {"2024-01-15 10:00:00", "2024-01-15 10:00:00"},
      {"2024-01-15T10:00", "2024-01-15T10:00"},
      {"2024-02-30T10:00:00", "2024-02-30T10:00:00"},
      {"2024-01-15T10:00:00", "2024-01-15T05:00:00.000"},
      {"2024-01-15T10:00:00.123456", "2024-01-15T05:00:00.123"},
      {"2024-07-15T10:00:00.999", "2024-07-15T06:00:00.999"},  // summer time
      {"2024-01-01T02:00:00.000", "2023-12-31T21:00:00.000"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(taken_date_wire(in), out) << in;
  test::ScopedTz plus2("Etc/GMT-2");
  EXPECT_EQ(taken_date_wire("2024-05-01T09:30:00"), "2024-05-01T11:30:00.000");
}

TEST(GalleryWire, UploadFilename) {
  struct Case {
    const char *name, *mime, *fallback, *out;
  };
  const Case cases[] = {
      {"IMG_0001.HEIC", "image/jpeg", "A1", "IMG_0001.jpg"},
      {"IMG_0001.PNG", "application/octet-stream", "A1", "IMG_0001.png"},
      {"", "text/plain", "A1", "A1.jpg"},
      {"IMG_0002", "image/x-foo", "A1", "IMG_0002.jpg"},
      {"IMG_0003.Heic", "IMAGE/HEIF", "A1", "IMG_0003.heif"},
      {"IMG_0004.", "x/y", "A1", "IMG_0004."},
      {".hidden", "x/y", "A1", ".hidden.jpg"},
      {"a.b.GIF", "image/gif", "A1", "a.b.gif"},
      {"x.dng", "image/tiff", "A1", "x.tiff"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_upload_filename(c.name, c.mime, c.fallback), c.out) << c.name;
}

TEST(GalleryWire, MimeFromName) {
  const std::pair<const char*, const char*> cases[] = {{"photo.JPEG", "image/jpeg"},
                                                       {"a.jpg", "image/jpeg"},
                                                       {"x.heif", "image/heic"},
                                                       {"x.HEIC", "image/heic"},
                                                       {"p.png", "image/png"},
                                                       {"w.webp", "image/webp"},
                                                       {"a.gif", "application/octet-stream"},
                                                       {"jpg", "application/octet-stream"},
                                                       {".jpg", "image/jpeg"},
                                                       {"", "application/octet-stream"}};
  for (auto [in, out] : cases) EXPECT_EQ(guess_mime_from_filename(in), out) << in;
}

TEST(GalleryWire, UploadAnswers) {
  auto ok = read_upload_response(R"({"success":true})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->message, "");
  EXPECT_TRUE(ok->data.empty());

  auto full = read_upload_response(
      R"({"success":true,"message":"ok","data":[{"id":5,"asset_id":"A","extra":1},{"id":6,"s3_uri":null,"sha256":"ab","asset_id":"B"}],"x":[]})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(full->data.size(), 2u);
  EXPECT_EQ(full->data[0], (UploadedRecord{5, std::nullopt, std::nullopt, "A"}));
  EXPECT_EQ(full->data[1], (UploadedRecord{6, std::nullopt, "ab", "B"}));

  auto refused = read_upload_response(R"({"success":false,"message":"quota"})");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->message, "quota");

  for (const char* bad :
       {R"({"success":true,"message":null})", R"({"message":"x"})", R"({"success":"true"})",
        R"({"success":true,"data":[{"id":1}]})", R"({"success":true,"data":[{"asset_id":"A"}]})",
        R"({"success":true,"data":null})", R"({"success":true,"success":true})",
        R"({"success":true} x)", R"([])", ""}) {
    EXPECT_FALSE(read_upload_response(bad)) << bad;
  }
  auto named = read_upload_response(R"({"success":true,"data":[{"id":1}]})");
  EXPECT_NE(named.error().message.find("asset_id"), std::string::npos) << named.error().message;
}

TEST(GalleryWire, SyncStateAndStatusAnswers) {
  EXPECT_EQ(read_sync_state("{}").value(), std::vector<std::string>{});
  EXPECT_EQ(read_sync_state(R"({"asset_ids":["a","a","b"],"connected":true})").value(),
            (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_FALSE(read_sync_state(R"({"asset_ids":null})"));
  EXPECT_FALSE(read_sync_state(R"({"asset_ids":[1]})"));
  EXPECT_FALSE(read_data_sources_status("{}").value().gallery_connected);
  EXPECT_FALSE(read_data_sources_status(R"({"gallery":{}})").value().gallery_connected);
  EXPECT_TRUE(read_data_sources_status(R"({"gallery":{"connected":true},"other":1})")
                  .value()
                  .gallery_connected);
  EXPECT_FALSE(read_data_sources_status(R"({"gallery":{"connected":null}})"));
  EXPECT_FALSE(read_data_sources_status(R"({"gallery":null})"));
}

}  // namespace
}  // namespace qm::gallery
