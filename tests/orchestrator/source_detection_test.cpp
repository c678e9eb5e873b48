#include "orchestrator/source_detection.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gallery/fixtures.h"
#include "orchestrator/driver_fixture.h"
#include "parse/fixtures.h"
#include "platform/files.h"
#include "upload/failed_store.h"

namespace qm::orchestrator {
namespace {

namespace fs = std::filesystem;

// Writes a generated phone backup (or Mac home) under `out`; answers its folder.
fs::path generate(const fs::path& out, const std::string& args) {
  fs::create_directories(out);
  const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                          "/tests/standin/gen_backup.py' --out '" + out.string() +
                          "' --heic-source none --messages 5 " + args + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& e : fs::directory_iterator(out))
    if (e.is_directory()) return e.path();
  return out;
}

class SourceDetectionTest : public test::DriverFixture {};

TEST_F(SourceDetectionTest, TellsWhatEachBackupHolds) {
  const fs::path plain = generate(dir / "plain", "--seed 1 --udid plain");
  const fs::path full =
      generate(dir / "full", "--seed 2 --udid full --with-whatsapp --with-photos");
  const fs::path media =
      generate(dir / "media", "--seed 3 --udid media --with-photos --photos-location media");
  struct Case {
    std::string path;
    AvailableSources expected;
  };
  const Case cases[] = {
      {plain.string(), {.imessage = true}},
      {full.string(), {.imessage = true, .whatsapp = true, .gallery = true}},
      {media.string(), {.imessage = true, .gallery = true}},
      {(dir / "nowhere").string(), {}},
      {"", {}},
      // Anything but the exact sentinel is a backup folder, and this one has no manifest.
      {"mac://messages/", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_available_sources(c.path), c.expected) << c.path;
  EXPECT_EQ(to_json(AvailableSources{.imessage = true, .mac_messages = true}).dump(),
            R"({"imessage":true,"whatsapp":false,"gallery":false,"macMessages":true,"tooOld":{}})");
}

// A store too old to read is not offered: the chooser learns at once which one and why.
TEST_F(SourceDetectionTest, AStoreTooOldToReadIsNotOfferedAndSaysWhy) {
  const fs::path backup =
      generate(dir / "old", "--seed 5 --udid old --with-whatsapp --with-photos");
  std::string photos_id, sms_db;
  for (const auto& e : fs::directory_iterator(dir / "old")) {
    if (!e.path().string().ends_with(".expected.json")) continue;
    auto j = platform::Json::parse(*platform::read_whole_file(e.path()));
    photos_id = j["photos"]["file_id"].get<std::string>();
    sms_db = j["paths"]["sms_db"].get<std::string>();
  }
  ASSERT_FALSE(photos_id.empty());
  const fs::path library = backup / photos_id.substr(0, 2) / photos_id;
  for (const fs::path& p : {fs::path(sms_db), library}) fs::remove(p);
  parse::test::exec_sql(sms_db, parse::test::kPreReactionSchema);
  parse::test::exec_sql(library, test::kIos13PhotosSchema);

  const AvailableSources got = detect_available_sources(backup.string());
  EXPECT_FALSE(got.imessage);
  EXPECT_TRUE(got.whatsapp);
  EXPECT_FALSE(got.gallery);
  ASSERT_EQ(got.too_old.size(), 2u);
  EXPECT_TRUE(
      got.too_old.at("imessage")
          .starts_with("Unsupported Messages store: the message table of sms.db is missing"))
      << got.too_old.at("imessage");
  EXPECT_TRUE(got.too_old.at("gallery").starts_with("Unsupported Photos library schema"))
      << got.too_old.at("gallery");
  EXPECT_EQ(to_json(got)["tooOld"]["gallery"], got.too_old.at("gallery"));
}

TEST_F(SourceDetectionTest, TheMacStoreIsOfferedOnlyWhenItsChatDbReads) {
  EXPECT_EQ(detect_available_sources(kMacMessagesPath), AvailableSources{});
  // HOME is the test's own folder: give it a readable Messages store.
  generate(dir / "mac", "--seed 4 --kind mac-home");
  fs::create_directories(dir / "home" / "Library");
  fs::remove_all(dir / "home" / "Library");
  fs::rename(dir / "mac" / "home" / "Library", dir / "home" / "Library");
  EXPECT_EQ(detect_available_sources(kMacMessagesPath),
            (AvailableSources{.imessage = true, .mac_messages = true}));
}

TEST_F(SourceDetectionTest, CountsOnlyTheSignedInUsersWaitingAttachments) {
  EXPECT_EQ(count_pending_failed_attachments(*state).value(), 0);  // fresh: store created
  auto store = upload::FailedAttachmentStore::open(cache_db());
  ASSERT_TRUE(store);
  auto row = [](std::int64_t id) {
    upload::FailedAttachment a;
    a.attachment_id = id;
    a.message_id = id;
    a.chat_id = "c";
    a.file_path = "/f";
    a.filename = "f";
    return a;
  };
  const std::string me = sign_in();
  ASSERT_TRUE(store->scoped(me).seed_pending_batch({row(1), row(2)}));
  ASSERT_TRUE(store->scoped(me).save_failed({row(3)}));
  ASSERT_TRUE(store->scoped("someone-else").seed_pending_batch({row(4)}));
  upload::FailedAttachment exhausted = row(5);
  exhausted.retry_count = 3;
  ASSERT_TRUE(store->scoped(me).save_failed({exhausted}));
  EXPECT_EQ(count_pending_failed_attachments(*state).value(), 3);
  sign_out();
  EXPECT_EQ(count_pending_failed_attachments(*state).value(), 0);
}

}  // namespace
}  // namespace qm::orchestrator
