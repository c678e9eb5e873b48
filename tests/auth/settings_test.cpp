#include "auth/settings.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "logging/log.h"
#include "support/test_env.h"

namespace qm::auth {
namespace {
namespace fs = std::filesystem;

TEST(SettingsParse, FileShapes) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    SettingsFile want;
  };
  const Case cases[] = {
      {"only device id",
       R"({"device_id":"d-1"})",
       true,
       {.device_id = "d-1", .image_processing_enabled = true}},
      {"full",
       R"({"version":7,"device_id":null,"backup_dir":"/b","image_processing_enabled":false,
                   "per_user":{"u1":{"has_seen_welcome_guide":true},"u2":{}}})",
       true,
       {.version = 7,
        .backup_dir = "/b",
        .image_processing_enabled = false,
        .per_user = {{"u1", {true}}, {"u2", {false}}}}},
      {"unknown keys ignored",
       R"({"theme":"dark","version":1})",
       true,
       {.version = 1, .image_processing_enabled = true}},
      {"array form",
       R"([2,"d","/b",false,{}])",
       true,
       {.version = 2, .device_id = "d", .backup_dir = "/b", .image_processing_enabled = false}},
      {"short array keeps defaults",
       R"([3])",
       true,
       {.version = 3, .image_processing_enabled = true}},
      {"duplicate key", R"({"device_id":"a","device_id":"b"})", false, {}},
      {"duplicate nested key",
       R"({"per_user":{"u":{"has_seen_welcome_guide":true,"has_seen_welcome_guide":false}}})",
       false,
       {}},
      {"trailing text", R"({"version":1} x)", false, {}},
      {"trailing white space is fine",
       "{\"version\":1}\n\t ",
       true,
       {.version = 1, .image_processing_enabled = true}},
      {"negative version", R"({"version":-1})", false, {}},
      {"version too large", R"({"version":4294967296})", false, {}},
      {"wrong type", R"({"image_processing_enabled":"yes"})", false, {}},
      {"too long array", R"([1,null,null,true,{},6])", false, {}},
      {"not an object", R"("text")", false, {}},
      {"syntax error", R"({"version":)", false, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_settings(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << (got ? "" : ": " + got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  auto dup = parse_settings(R"({"device_id":"a","device_id":"b"})");
  EXPECT_NE(dup.error().find("device_id"), std::string::npos) << dup.error();
}

TEST(SettingsFileFormat, IndentedKeysInOrderWithNulls) {
  SettingsFile s{.version = 1, .image_processing_enabled = true, .per_user = {{"u", {true}}}};
  EXPECT_EQ(serialize_settings(s),
            "{\n  \"version\": 1,\n  \"device_id\": null,\n  \"backup_dir\": null,\n"
            "  \"image_processing_enabled\": true,\n  \"per_user\": {\n    \"u\": {\n"
            "      \"has_seen_welcome_guide\": true\n    }\n  }\n}");
}

class SettingsServiceTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path file = dir / "Quillmark" / "settings.json";
  SettingsService svc{file};
};

TEST_F(SettingsServiceTest, NoFileGivesDefaultsSilently) {
  logging::Capture cap;
  EXPECT_EQ(svc.read(), SettingsFile{});
  EXPECT_FALSE(svc.get_image_processing_enabled());
  EXPECT_FALSE(svc.get_device_id().value());
  EXPECT_FALSE(svc.get_backup_dir().value());
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(SettingsServiceTest, UnparsableFileMovesToBakAndNextChangeStartsFresh) {
  test::write_file(file, R"({"device_id": "old", oops})");
  logging::Capture cap;
  EXPECT_EQ(svc.read(), SettingsFile{});
  EXPECT_EQ(
      cap.find("settings.json parse failed; preserving as .bak and returning defaults").size(), 1u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test::read_file(dir / "Quillmark" / "settings.json.bak"),
            R"({"device_id": "old", oops})");
  ASSERT_TRUE(svc.set_backup_dir("/backups"));
  SettingsFile want{.version = 1, .backup_dir = "/backups"};
  EXPECT_EQ(svc.read(), want);
}

TEST_F(SettingsServiceTest, ChangesKeepOtherFieldsAndRewriteVersion) {
  test::write_file(file, R"({"version":7,"device_id":"dev","image_processing_enabled":false,
                             "per_user":{"u1":{"has_seen_welcome_guide":true}}})");
  // A stale temporary file from an interrupted write is simply overwritten.
  test::write_file(dir / "Quillmark" / "settings.json.tmp", "garbage");
  EXPECT_EQ(svc.read().version, 7u);
  ASSERT_TRUE(svc.set_backup_dir("/x y"));
  SettingsFile got = svc.read();
  EXPECT_EQ(got, (SettingsFile{.version = 1,
                               .device_id = "dev",
                               .backup_dir = "/x y",
                               .image_processing_enabled = false,
                               .per_user = {{"u1", {true}}}}));
  EXPECT_FALSE(fs::exists(dir / "Quillmark" / "settings.json.tmp"));
  ASSERT_TRUE(svc.clear_backup_dir());
  EXPECT_FALSE(svc.read().backup_dir);
  EXPECT_EQ(svc.read().device_id, "dev");
}

TEST_F(SettingsServiceTest, DeviceIdIsCreatedOnceEvenUnderRace) {
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return svc.get_or_create_device_id().value(); }));
  }
  std::set<std::string> ids;
  for (auto& c : calls) ids.insert(c.get());
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = *ids.begin();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  for (char ch : id)
    EXPECT_TRUE(ch == '-' || std::isdigit(static_cast<unsigned char>(ch)) ||
                (ch >= 'a' && ch <= 'f'))
        << id;
  EXPECT_EQ(svc.get_or_create_device_id().value(), id);
  EXPECT_EQ(svc.get_device_id().value(), id);
}

TEST_F(SettingsServiceTest, DefaultBackupDir) {
  test::ScopedEnv home("HOME", (dir / "home").string());
  auto d = svc.get_or_default_backup_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (dir / "home" / "Quillmark").string());
  EXPECT_TRUE(fs::is_directory(dir / "home" / "Quillmark"));
  // A stored folder is returned as stored, without being created.
  ASSERT_TRUE(svc.set_backup_dir((dir / "nowhere").string()));
  EXPECT_EQ(svc.get_or_default_backup_dir().value(), (dir / "nowhere").string());
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_TRUE(svc.clear_backup_dir());
  test::ScopedEnv nohome("HOME", std::nullopt);
  auto none = svc.get_or_default_backup_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().fmt(), "Token store error: no home directory");
}

TEST_F(SettingsServiceTest, WriteFailureLeavesOldFile) {
  ASSERT_TRUE(svc.set_device_id("keep"));
  // A folder where the temporary file must go makes the write fail.
  fs::create_directories(dir / "Quillmark" / "settings.json.tmp");
  auto r = svc.set_device_id("new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AuthError::Kind::Io);
  EXPECT_EQ(svc.get_device_id().value(), "keep");
}

TEST_F(SettingsServiceTest, UnreadableFileFallsBackWithWarning) {
  fs::create_directories(file);  // a folder cannot be read as a file
  logging::Capture cap;
  EXPECT_EQ(svc.read(), SettingsFile{});
  EXPECT_EQ(cap.find("settings.json read failed; falling back to defaults").size(), 1u);
}

}  // namespace
}  // namespace qm::auth
