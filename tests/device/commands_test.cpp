// Command bodies of the phone area.
#include "device/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/cache_db.h"
#include "device/standin_fixture.h"
#include "logging/log.h"
#include "media/retry_stage.h"
#include "upload/failed_store.h"
#include "upload/forget_backup.h"

namespace qm::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeApp;
using test::SidecarStandin;

using test::kUdid;

ManagerOptions command_options() {
  ManagerOptions o;
  o.sidecar.retry_delay = 20ms;
  o.encryption_off_pause = 10ms;
  return o;
}

std::string one_phone(const std::string& extra = "", const std::string& rest = "") {
  return std::string(R"({"devices":[{"udid":")") + kUdid +
         R"(","name":"Phone","ios":"17","productType":"iPhone14,2","paired":true,"willEncrypt":false)" +
         extra + "}]" + rest + "}";
}

TEST(DeviceCommands, ArgumentChecksComeBeforeTheSidecar) {
  SidecarStandin s(one_phone());
  DeviceManager mgr(std::make_shared<FakeApp>(), command_options());
  auto bad = commands::pair_device(mgr, "-abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid UDID: leading dash");
  EXPECT_STREQ(bad.error().code(), "device.unspecified");

  // A bad UDID with an empty password reports the UDID.
  auto both = commands::disable_encryption(mgr, "xyz", "");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "invalid UDID: non-hex characters");

  const std::string three_byte = "\u20ac";  // 3 bytes
  std::string over;
  for (int i = 0; i < 171; ++i) over += three_byte;  // 513 bytes
  for (const auto& password : std::vector<std::string>{"", over}) {
    auto r = commands::disable_encryption(mgr, kUdid, password);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "password: empty or too long");
  }
  EXPECT_TRUE(s.calls().empty());  // nothing reached the sidecar

  auto apple = commands::install_apple_devices();
  ASSERT_FALSE(apple.has_value());
  EXPECT_EQ(apple.error().message(), "Apple Devices is only needed on Windows.");
}

TEST(DeviceCommands, PairValidateEncryptionAndEnvAgainstTheStandin) {
  SidecarStandin s(
      one_phone(R"(,"paired":false,"onPair":"accept","willEncrypt":true,"encryptionPassword":")" +
                std::string(512, 'p') + "\""));
  DeviceManager mgr(std::make_shared<FakeApp>(), command_options());
  auto vp = commands::validate_pair(mgr, kUdid);
  ASSERT_TRUE(vp.has_value()) << vp.error().message();
  EXPECT_EQ((*vp)["valid"], false);
  EXPECT_TRUE(vp->contains("reason"));

  auto paired = commands::pair_device(mgr, kUdid);
  ASSERT_TRUE(paired.has_value()) << paired.error().message();
  EXPECT_EQ(*paired, platform::Json(true));

  auto wrong = commands::disable_encryption(mgr, kUdid, "wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_STREQ(wrong.error().code(), "device.sidecar");
  EXPECT_EQ(wrong.error().message().rfind("sidecar reported error [", 0), 0u)
      << wrong.error().message();

  auto ok =
      commands::disable_encryption(mgr, kUdid, std::string(512, 'p'));  // 512 bytes is accepted
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->is_null());
  for (const auto& c : s.calls_of("encryption-off")) {
    for (const auto& a : c["argv"])
      EXPECT_EQ(a.get<std::string>().find("ppppp"), std::string::npos);
  }

  auto env = commands::check_env(mgr);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_TRUE(env->contains("usbmuxdReachable"));
}

TEST(DeviceCommands, StartBackupFailuresLeaveNothingRunning) {
  SidecarStandin s(one_phone());
  DeviceManager mgr(std::make_shared<FakeApp>(), command_options());
  auto no_root = commands::start_backup(mgr, kUdid, false);
  ASSERT_FALSE(no_root.has_value());  // no backup-root source yet

  mgr.set_backup_root_source([&]() -> Result<std::string> { return s.backup_root().string(); });
  auto bad = commands::start_backup(mgr, "zz", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid UDID: non-hex characters");

  test::TempDir empty;
  test::ScopedEnv res("QUILLMARK_RESOURCE_DIR", empty.path().string());
  auto missing = commands::start_backup(mgr, kUdid, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "sidecar binary not found at expected path");
  EXPECT_FALSE(mgr.backup_in_flight());
  // The phone's folder made for the backup is not left behind empty.
  EXPECT_TRUE(fs::exists(s.backup_root()));
  EXPECT_FALSE(fs::exists(s.backup_root() / kUdid));
  auto cancel = commands::cancel_backup(mgr);
  ASSERT_FALSE(cancel.has_value());
  EXPECT_EQ(cancel.error().message(), "no backup in progress");
}

TEST(DeviceCommands, CheckDiskSpace) {
  auto empty = commands::check_disk_space("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "disk_space: empty path");
  test::TempDir tmp;
  auto r = commands::check_disk_space((tmp / "later" / "folder").string());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GT((*r)["totalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(r->begin().key(), "freeBytes");
}

TEST(DeviceBackupDir, ValidationTable) {
  test::TempDir tmp;
  test::write_file(tmp / "a-file", "x");
  struct Case {
    std::string path;
    const char* error_prefix;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"", "backup_dir: empty path"},
      {"//server/share", "backup_dir: network or device paths are not allowed"},
      {"\\\\server\\share", "backup_dir: network or device paths are not allowed"},
      {"relative/path", "backup_dir: must be an absolute path"},
      {"/usr/local/backups", "backup_dir: path under system directory '/usr' is not allowed"},
      {"/devtools", "backup_dir: path under system directory '/dev' is not allowed"},
      {"/etc", "backup_dir: path under system directory '/etc' is not allowed"},
      {(tmp / "a-file").string(), "backup_dir: not a directory"},
      {(tmp / "new" / "root").string(), nullptr},
  };
  for (const auto& c : cases) {
    auto r = commands::validate_backup_dir(c.path);
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.path);
      EXPECT_TRUE(fs::is_directory(c.path));
      EXPECT_FALSE(fs::exists(fs::path(c.path) / ".qm-write-probe"));
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u)
          << c.path << ": " << r.error().message();
      EXPECT_STREQ(r.error().code(), "device.unspecified");
    }
  }
  if (::geteuid() != 0) {  // root writes anywhere
    const fs::path ro = tmp / "ro";
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    auto r = commands::validate_backup_dir(ro.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("backup_dir: not writable: ", 0), 0u);
    EXPECT_FALSE(fs::exists(ro / ".qm-write-probe"));
  }
  // A link planted under the probe's name is never written through (the user's file
  // stays whole) and is left as it was; the probe leaves nothing behind.
  const fs::path planted = tmp / "planted";
  fs::create_directory(planted);
  test::write_file(tmp / "precious.txt", "the user's own words");
  fs::create_symlink(tmp / "precious.txt", planted / ".qm-write-probe");
  ASSERT_TRUE(commands::validate_backup_dir(planted.string()).has_value());
  EXPECT_EQ(test::read_file(tmp / "precious.txt"), "the user's own words");
  EXPECT_TRUE(fs::is_symlink(planted / ".qm-write-probe"));
  EXPECT_EQ(std::distance(fs::directory_iterator(planted), fs::directory_iterator()), 1);
}

TEST(DeviceBackupDelete, RemovesFolderSetAsideCopiesAndRetryRows) {
  test::TempDir tmp;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "config").string());
  const fs::path root = tmp / "backups";
  const fs::path phone = root / "ABC";
  test::write_file(phone / "Manifest.db", "m");
  test::write_file(root / "ABC.discarded-20240101T000000Z" / "x", "x");
  test::write_file(root / "ABCD.discarded-20240101T000000Z" / "x", "x");
  test::write_file(root / "ABC.discarded-x", "a file, not a folder");

  auto db_path = db::cache_db_path();
  ASSERT_TRUE(db_path.has_value());
  ASSERT_TRUE(upload::FailedAttachmentStore::open(*db_path).has_value());
  test::write_file(tmp / "photo.jpg", "p");
  auto staged = media::stage_file((tmp / "photo.jpg").string(), "im_1");
  ASSERT_TRUE(staged.has_value());
  {
    auto db = db::open_cache_db(*db_path, "test");
    ASSERT_TRUE(db->exec("INSERT INTO failed_attachments (user_id, attachment_id, message_id, "
                         "chat_id, file_path, filename, backup_path) VALUES ('u', 1, 1, 'c', '" +
                         *staged + "', 'f', '" + phone.string() + "')")
                    .has_value());
  }

  auto r = commands::delete_backup(phone.string(), upload::forget_backup_retries);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(fs::exists(phone));
  EXPECT_FALSE(fs::exists(root / "ABC.discarded-20240101T000000Z"));
  EXPECT_TRUE(fs::exists(root / "ABCD.discarded-20240101T000000Z"));
  EXPECT_TRUE(fs::exists(root / "ABC.discarded-x"));
  EXPECT_FALSE(fs::exists(*staged));
  auto db = db::open_cache_db(*db_path, "test");
  EXPECT_EQ(**db->query_i64("SELECT COUNT(*) FROM failed_attachments"), 0);
}

TEST(DeviceBackupDelete, RefusesWhatIsNotAPhoneBackup) {
  test::TempDir tmp;
  test::ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "config").string());
  test::write_file(tmp / "notbackup" / "file", "x");
  struct Case {
    std::string path;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"relative/ABC", "Backup path must be absolute"},
      {(tmp / "missing").string(), "Backup path does not exist"},
      {(tmp / "notbackup").string(), nullptr},
  };
  for (const auto& c : cases) {
    auto r = commands::delete_backup(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_STREQ(r.error().code(), "io.unspecified");
    } else {
      EXPECT_EQ(r.error().message(),
                "'" + c.path + "' is not an iOS backup folder (no Manifest.db inside)");
      EXPECT_STREQ(r.error().code(), "device.unspecified");
    }
  }
  EXPECT_TRUE(fs::exists(tmp / "notbackup" / "file"));
  auto gone = commands::remove_backup(tmp / "missing");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Backup folder not found. It may have already been deleted.");
}

TEST(DeviceCleanEncrypted, TwoCallsInOneSecondKeepBothCopies) {
  test::TempDir tmp;
  DeviceManager mgr(std::make_shared<FakeApp>(), command_options());
  const fs::path root = tmp / "backups";
  mgr.set_backup_root_source([&]() -> Result<std::string> { return root.string(); });
  platform::ManualClock clock(std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                              std::chrono::hours(3));

  logging::Capture cap;
  auto none = commands::clean_encrypted_backup(mgr, kUdid, clock);  // nothing there yet
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());

  test::write_file(root / kUdid / "Manifest.db", "first");
  ASSERT_TRUE(commands::clean_encrypted_backup(mgr, kUdid, clock).has_value());
  test::write_file(root / kUdid / "Manifest.db", "second");
  ASSERT_TRUE(commands::clean_encrypted_backup(mgr, kUdid, clock).has_value());

  const std::string base = std::string(kUdid) + ".discarded-20240102T030000Z";
  EXPECT_EQ(commands::discarded_name(kUdid, clock.now()), base);
  EXPECT_FALSE(fs::exists(root / kUdid));
  EXPECT_EQ(test::read_file(root / base / "Manifest.db"), "first");
  EXPECT_EQ(test::read_file(root / (base + "-2") / "Manifest.db"), "second");
  EXPECT_EQ(cap.find("moved previous encrypted backup aside before retry \u2014 prior data "
                     "preserved for manual recovery")
                .size(),
            2u);
  EXPECT_TRUE(cap.find("rename to archived path failed \u2014 falling back to delete").empty());

  auto bad = commands::clean_encrypted_backup(mgr, "g", clock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid UDID: non-hex characters");
}

}  // namespace
}  // namespace qm::device

#include "device/backup_dir_commands.h"

namespace qm::device {
namespace {

TEST(DeviceBackupDir, SetGetAndClearThroughSettings) {
  test::TempDir tmp;
  test::ScopedEnv home("HOME", tmp.path().string());
  auto shared = std::make_shared<auth::SettingsService>(tmp / "settings.json");
  auth::SettingsService& settings = *shared;
  const fs::path chosen = tmp / "chosen";
  ASSERT_TRUE(commands::set_backup_dir(settings, chosen.string()).has_value());
  auto got = commands::get_backup_dir(settings);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, platform::Json(chosen.string()));
  EXPECT_EQ(*commands::backup_root_from(shared)(), chosen.string());

  auto refused = commands::set_backup_dir(settings, "relative");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "backup_dir: must be an absolute path");
  EXPECT_EQ(*commands::get_backup_dir(settings),
            platform::Json(chosen.string()));  // nothing stored

  ASSERT_TRUE(commands::set_backup_dir(settings, "").has_value());  // back to the default
  auto def = commands::get_backup_dir(settings);
  ASSERT_TRUE(def.has_value());
  EXPECT_NE(*def, platform::Json(chosen.string()));
}

}  // namespace
}  // namespace qm::device
