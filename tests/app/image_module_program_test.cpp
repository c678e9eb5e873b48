// The real program prepares pictures through the image module it carries in its own
// file: a photo run stores re-encoded JPEG copies, with the position read from a photo's
// Exif block, and never the library's original files (what a program that could not load
// its image code would send).
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "gallery/fixtures.h"
#include "support/program_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ImageModuleProgram : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    user = service().seed_user("ann@example.com", "pw-1")["id"].get<std::string>();
    fx = test::generate_photos(dir / "gen", "--heic-source none --photos-count 4");
    start_program();
    if (HasFatalFailure()) return;
    login("ann@example.com", "pw-1");
  }

  std::string user;
  test::PhotoFixture fx;
};

TEST_F(ImageModuleProgram, APhotoRunStoresPreparedCopiesNotTheOriginals) {
  // Written after the first launch's wipe; the settings are read at each run.
  test::write_file(dir / "cfg" / "Quillmark" / "settings.json",
                   R"({"image_processing_enabled": true})");
  auto run =
      program->call("sync_all_sources",
                    {{"backupPath", fx.root.string()},
                     {"selection", {{"imessage", false}, {"whatsapp", false}, {"gallery", true}}},
                     {"mode", "forward"}});
  ASSERT_EQ(run.status, 200) << run.body.dump();

  std::map<std::string, json> originals;  // asset id -> its entry in the expected file
  for (const auto& a : fx.photos()["assets"]) originals[a["asset_id"].get<std::string>()] = a;
  const json stored = service().admin("GET", "gallery/" + user)["photos"];
  ASSERT_FALSE(stored.empty()) << run.body.dump();
  for (const auto& [id, photo] : stored.items()) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(originals.count(id));
    EXPECT_EQ(photo["content_type"], "image/jpeg");
    EXPECT_NE(photo["sha256"], originals[id]["sha256"]) << "the original was sent unprepared";
  }
  for (const auto& planted : fx.photos()["exif_gps"]) {
    const std::string id = planted["asset_id"];
    SCOPED_TRACE(id);
    ASSERT_TRUE(stored.contains(id));
    ASSERT_TRUE(stored[id]["latitude"].is_number()) << stored[id].dump();
    EXPECT_LT(std::abs(stored[id]["latitude"].get<double>() - planted["latitude"].get<double>()),
              1e-5);
  }
}

}  // namespace
}  // namespace qm
