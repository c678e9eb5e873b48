#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <future>
#include <map>

#include "auth/settings.h"
#include "db/backup_folder.h"
#include "logging/log.h"
#include "parse/commands.h"
#include "parse/discovery.h"
#include "parse/fixtures.h"
#include "parse/validation.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {
namespace fs = std::filesystem;
using test::exec_sql;

void set_mtime(const fs::path& p, std::int64_t unix_s) {
  struct utimbuf t {
    static_cast<time_t>(unix_s), static_cast<time_t>(unix_s)
  };
  ASSERT_EQ(::utime(p.c_str(), &t), 0) << p;
}

// A backup folder: Manifest.db (empty file is enough for discovery) with a set time.
fs::path make_backup(const fs::path& dir, std::int64_t mtime = 1700000000,
                     const std::string& plist = "") {
  qm::test::write_file(dir / "Manifest.db", "");
  set_mtime(dir / "Manifest.db", mtime);
  if (!plist.empty()) qm::test::write_file(dir / "Info.plist", plist);
  return dir;
}

std::vector<std::string> udids(const std::vector<ExistingBackupRef>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.udid);
  return out;
}

TEST(BackupDiscovery, DepthsLinksAndSkippedFolders) {
  qm::test::TempDir base;
  fs::path configured = base / "Quillmark";
  make_backup(configured / "UDID-A", 1700000300);
  make_backup(configured / "group" / "UDID-B", 1700000200);
  make_backup(configured / "g1" / "g2" / "UDID-TOO-DEEP");
  make_backup(configured / "node_modules" / "UDID-NM");
  make_backup(configured / "WINDOWS" / "UDID-WIN");
  make_backup(configured / ".Trash" / "UDID-DOT");
  make_backup(configured / ".hidden-backup");
  fs::path volumes = base / "Volumes";
  make_backup(volumes / "Disk" / "Backups" / "UDID-V", 1700000100);
  // The same backup reachable through a link from the platform tools' folder.
  fs::path mobilesync = base / "home/Library/Application Support/MobileSync/Backup";
  fs::create_directories(mobilesync);
  fs::create_directory_symlink(configured / "UDID-A", mobilesync / "UDID-A-LINK");

  auto found = scan_roots({{configured, 2}, {mobilesync, 2}, {volumes, 3}});
  EXPECT_EQ(udids(found), (std::vector<std::string>{"UDID-A", "UDID-B", "UDID-V"}));
  EXPECT_EQ(found[0].backup_path, (configured / "UDID-A").string());
  EXPECT_EQ(found[0].taken_at, "2023-11-14T22:18:20+00:00");

  // Reached first through the link: listed once, under the link's path.
  auto via_link = scan_roots({{mobilesync, 2}, {configured, 2}});
  ASSERT_EQ(via_link.size(), 2u);
  EXPECT_EQ(via_link[0].backup_path, (mobilesync / "UDID-A-LINK").string());
}

TEST(BackupDiscovery, ConfiguredFolderThatIsABackup) {
  qm::test::TempDir base;
  fs::path b = make_backup(base / "UDIDSELF");
  auto found = scan_roots({{b, 2}, {base.path(), 2}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].udid, "UDIDSELF");
}

TEST(BackupDiscovery, OrderAndTimes) {
  qm::test::TempDir base;
  make_backup(base / "old", 1600000000);
  make_backup(base / "same1", 1700000000);
  make_backup(base / "same2", 1700000000);
  make_backup(base / "pre1970", -100);
  auto found = scan_roots({{base.path(), 2}});
  ASSERT_EQ(found.size(), 4u);
  // Before 1970: the current time, so it sorts first.
  EXPECT_EQ(found[0].udid, "pre1970");
  EXPECT_GT(found[0].taken_at, "2025");
  EXPECT_EQ(found[3].udid, "old");
  // Equal times keep their discovery order.
  std::vector<std::string> mid{found[1].udid, found[2].udid};
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(base.path())) {
    auto n = e.path().filename().string();
    if (n.starts_with("same")) listing.push_back(n);
  }
  EXPECT_EQ(mid, listing);
}

TEST(BackupDiscovery, DeviceNameFromInfoPlist) {
  using namespace std::string_view_literals;
  const std::string xml_head = "<?xml version=\"1.0\"?><plist><dict>";
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"xml", xml_head + "<key>Device Name</key>\n<string> Ann's iPhone </string></dict></plist>",
       "Ann's iPhone"},
      {"blank device name falls back",
       xml_head + "<key>Device Name</key><string>  </string><key>Display Name</key>"
                  "<string>Shown</string>",
       "Shown"},
      {"neither", xml_head + "<key>Other</key><string>x</string>", std::nullopt},
      {"bom", "\xEF\xBB\xBF" + xml_head + "<key>Device Name</key><string>Bom</string>", "Bom"},
      {"value starting with <", xml_head + "<key>Device Name</key><string><x/></string>",
       std::nullopt},
      {"invalid utf-8 xml", xml_head + "\xFF<key>Device Name</key><string>X</string>",
       std::nullopt},
      {"binary",
       std::string("bplist00\x01\x02"
                   "Device Name\x5F\x10\x0c"
                   "GUID_KEY_NAME\x00\x1a"sv) +
           "Bo's Phone" + std::string("\x00\x01"sv),
       "Bo's Phone"},
      {"binary run with a slash skipped",
       std::string("bplist00Device Name\x01"sv) + "a/b/c" + std::string("\x02"sv) + "Real Name" +
           std::string("\x03"sv),
       "Real Name"},
      {"binary run open at the end", std::string("bplist00Device Name\x01"sv) + "Unfinished",
       std::nullopt},
      {"too short", "<?x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_from_info_plist(c.data), c.name) << c.what;

  // A window of 2048 bytes after the key: a value beyond it is not found, and a cut
  // inside a multi-byte character doesn't break the search.
  std::string filler;
  while (filler.size() < 2100) filler += "\xC3\xA9";
  EXPECT_EQ(device_name_from_info_plist(xml_head + "<key>Device Name</key>" + filler +
                                        "<string>Far</string>"),
            std::nullopt);
}

// A backup folder is outside input: its Info.plist may be a FIFO, a link to a device or
// a huge file. The search neither blocks, nor reads without bound, nor follows a link.
TEST(BackupDiscovery, InfoPlistThatIsNotAPlainFile) {
  qm::test::TempDir base;
  const std::string named =
      "<?xml version=\"1.0\"?><plist><key>Device Name</key><string>Kept</string>";
  make_backup(base / "PLAIN", 1700000500, named + "</plist>");
  const fs::path fifo = make_backup(base / "FIFO", 1700000400) / "Info.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", make_backup(base / "ZERO", 1700000300) / "Info.plist");
  fs::create_symlink(base / "PLAIN" / "Info.plist",
                     make_backup(base / "LINK", 1700000200) / "Info.plist");
  // Larger than the 1 MiB read: a name in the first MiB is found, one after it is not.
  const std::string pad(std::size_t{3} << 20, ' ');
  make_backup(base / "BIG-EARLY", 1700000100, named + pad + "</plist>");
  make_backup(base / "BIG-LATE", 1700000000,
              "<?xml version=\"1.0\"?><plist>" + pad +
                  "<key>Device Name</key><string>Late</string></plist>");

  auto scan = std::async(std::launch::async, [&] { return scan_roots({{base.path(), 2}}); });
  if (scan.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Release a reader stuck in the FIFO's open so the test ends.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    scan.wait();
    FAIL() << "the search blocked on a FIFO named Info.plist";
  }
  auto found = scan.get();
  std::map<std::string, std::optional<std::string>> names;
  for (const auto& r : found) names[r.udid] = r.device_name;
  EXPECT_EQ(names, (std::map<std::string, std::optional<std::string>>{{"PLAIN", "Kept"},
                                                                      {"FIFO", std::nullopt},
                                                                      {"ZERO", std::nullopt},
                                                                      {"LINK", std::nullopt},
                                                                      {"BIG-EARLY", "Kept"},
                                                                      {"BIG-LATE", std::nullopt}}));
}

TEST(BackupDiscovery, CommandJson) {
  qm::test::TempDir base;
  qm::test::ScopedEnv home("HOME", (base / "home").string());
  make_backup(base / "backups" / "UDID-1", 1700000000,
              "<?xml version=\"1.0\"?><plist><key>Device Name</key><string>Phone</string></plist>");
  make_backup(base / "backups" / "UDID-2", 1600000000);
  logging::Capture cap;
  auto r = list_existing_backups((base / "backups").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      platform::dump_json(*r),
      "[{\"backupPath\":\"" + (base / "backups" / "UDID-1").string() +
          "\",\"udid\":\"UDID-1\",\"takenAt\":\"2023-11-14T22:13:20+00:00\",\"deviceName\":"
          "\"Phone\"},"
          "{\"backupPath\":\"" +
          (base / "backups" / "UDID-2").string() +
          "\",\"udid\":\"UDID-2\",\"takenAt\":\"2020-09-13T12:26:40+00:00\",\"deviceName\":null}]");
  auto info = cap.find("list_existing_backups: scan complete");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(info[0], "count")), "2");
}

TEST(BackupValidation, ManifestPresence) {
  qm::test::TempDir base;
  qm::test::write_file(base / "ok" / "Manifest.db", "");
  fs::create_directories(base / "dir-manifest" / "Manifest.db");
  fs::create_directories(base / "empty");
  struct Case {
    std::string path;
    bool ok;
  };
  for (const auto& c :
       {Case{(base / "ok").string(), true}, Case{(base / "dir-manifest").string(), true},
        Case{(base / "empty").string(), false}, Case{(base / "missing").string(), false}}) {
    auto r = validate_existing_backup(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) {
      EXPECT_TRUE(r->is_null());
    } else {
      EXPECT_EQ(r.error().message(),
                "Selected folder is not an iOS backup (no Manifest.db at " + c.path + ")");
      EXPECT_EQ(r.error().kind(), error::Kind::Parse);
      EXPECT_STREQ(r.error().code(), "parse.unspecified");
    }
  }
}

// A manifest listing `listed` files (flags 1) of which the first `present` (in id order) exist.
fs::path completeness_backup(const fs::path& root, int listed, int present,
                             const std::string& extra_sql = "") {
  fs::create_directories(root);
  std::string sql = std::string(test::kManifestSchema) + "BEGIN;";
  for (int i = 0; i < listed; ++i) {
    char id[41];
    std::snprintf(id, sizeof id, "%040d", i);
    sql += std::string("INSERT INTO Files VALUES ('") + id + "','HomeDomain','f" +
           std::to_string(i) + "',1,NULL);";
    if (i < present) qm::test::write_file(db::backup_file_path(root, id), "x");
  }
  sql += "INSERT INTO Files VALUES ('dir0','HomeDomain','Library',2,NULL);" + extra_sql + "COMMIT;";
  exec_sql(root / "Manifest.db", sql);
  set_mtime(root / "Manifest.db", 1700000000);
  return root;
}

TEST(BackupCompleteness, ShareOfSampledFiles) {
  struct Case {
    int listed, present;
    std::int64_t sample, sample_present;
    bool complete;
  };
  const Case cases[] = {
      {100, 98, 100, 98, true},    {100, 97, 100, 97, false},    {0, 0, 0, 0, false},
      {1000, 400, 400, 400, true},  // later ids missing are never sampled
      {1000, 392, 400, 392, true}, {1000, 391, 400, 391, false},
  };
  for (const auto& c : cases) {
    qm::test::TempDir base;
    completeness_backup(base.path(), c.listed, c.present);
    auto r = check_backup_completeness_inner(base.path().string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->expected_files, c.listed);
    EXPECT_EQ(r->sample_size, c.sample);
    EXPECT_EQ(r->sample_present, c.sample_present);
    EXPECT_EQ(r->complete, c.complete) << c.listed << "/" << c.present;
    EXPECT_EQ(r->taken_at, "2023-11-14T22:13:20+00:00");
    if (c.sample == 0) {
      EXPECT_EQ(r->present_ratio, 0.0);
    }
  }
}

TEST(BackupCompleteness, BadRowsAndBadManifests) {
  qm::test::TempDir base;
  // A NULL id and an id that would leave the folder: the first is dropped from the
  // sample, the second counts as absent.
  completeness_backup(base.path(), 10, 10,
                      "INSERT INTO Files VALUES (NULL,'HomeDomain','n',1,NULL);"
                      "INSERT INTO Files VALUES ('../00','HomeDomain','evil',1,NULL);");
  logging::Capture cap;
  auto r = check_backup_completeness(base.path().string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["expectedFiles"], 12);
  EXPECT_EQ((*r)["sampleSize"], 11);
  EXPECT_EQ((*r)["samplePresent"], 10);
  EXPECT_EQ(cap.find("check_backup_completeness: fileID row dropped during sample").size(), 1u);
  EXPECT_EQ(cap.find("check_backup_completeness: rows dropped from sample due to row-level errors")
                .size(),
            1u);
  EXPECT_EQ(
      platform::dump_json(*r).find("{\"expectedFiles\":12,\"sampleSize\":11,\"samplePresent\":10,"),
      0u);

  qm::test::TempDir bad;
  qm::test::write_file(bad / "Manifest.db", std::string(200, 'z'));
  auto not_db = check_backup_completeness(bad.path().string());
  ASSERT_FALSE(not_db);
  // A file that is no database is said to be so, naming it.
  EXPECT_TRUE(not_db.error().message().starts_with(
      "check_backup_completeness: cannot open Manifest.db: damaged or unreadable: "))
      << not_db.error().message();

  auto missing = check_backup_completeness((bad / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "check_backup_completeness: cannot open Manifest.db: "));
  EXPECT_EQ(missing.error().kind(), error::Kind::Database);
}

}  // namespace
}  // namespace qm::parse
