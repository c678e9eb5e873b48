#include "app/export_logs.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>

#include "app/fake_app_handle.h"
#include "logging/log.h"
#include "support/test_env.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ZipEntry {
  std::string name;
  std::string data;
  std::time_t mtime;
  std::uint16_t method;
};

std::vector<ZipEntry> read_zip(const fs::path& p) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << p;
  std::vector<ZipEntry> out;
  if (za == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, data, st.mtime, st.comp_method});
  }
  zip_close(za);
  return out;
}

// 1980-01-01 00:00:00 as the zip library reads a DOS time: in local time.
std::time_t dos_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

struct ExportFixture : ::testing::Test {
  test::TempDir root;
  fs::path quillmark = root.path() / "cfg" / "Quillmark";
  fs::path logs = quillmark / "logs";
  fs::path snapshots = root.path() / "private";
  fs::path out = root.path() / "out";
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
      std::chrono::sys_days(std::chrono::year{2025} / 3 / 4) + 8h + 15min + 2s);
  test::FakeAppHandle app;

  void SetUp() override {
    test::write_file(logs / "quillmark.2025-03-03", "day one\n");
    test::write_file(logs / "quillmark.2025-03-04", "day two\n");
    test::write_file(logs / "notes.txt", "not a log\n");
    test::write_file(logs / "quillmark.d" / "inner", "a folder is not a log file\n");
    test::write_file(logs / "msi-update.log", "installer\n");
    fs::create_directories(snapshots);
    fs::create_directories(out);
  }

  ExportEnv env() const { return ExportEnv{logs, snapshots, 0ms, clock}; }
};

TEST_F(ExportFixture, ZipHoldsSystemInfoFirstThenTheLogFilesWithFixedTimes) {
  auto r = export_logs(app, (out / "bundle.zip").string(), env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (fs::canonical(out) / "bundle.zip").string());

  auto entries = read_zip(*r);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"system-info.txt", "msi-update.log",
                                             "quillmark.2025-03-03", "quillmark.2025-03-04"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].data.starts_with("Quillmark support bundle\n"));
  EXPECT_EQ(entries[2].data, "day one\n");
  EXPECT_EQ(entries[3].data, "day two\n");
  for (auto& e : entries) {
    EXPECT_EQ(e.mtime, dos_epoch()) << e.name;
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  }
  // A chosen destination is not revealed, and the snapshot folder is gone.
  EXPECT_TRUE(app.revealed().empty());
  EXPECT_TRUE(fs::is_empty(snapshots));
}

TEST_F(ExportFixture, TwoExportsOfTheSameLogsAreByteIdentical) {
  auto a = export_logs(app, (out / "a.zip").string(), env());
  auto b = export_logs(app, (out / "b.zip").string(), env());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(test::read_file(*a), test::read_file(*b));
}

TEST_F(ExportFixture, DefaultDestinationIsBesideTheLogFolderAndRevealed) {
  auto r = export_logs(app, std::nullopt, env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const fs::path want = quillmark / "logs_export_20250304T081502Z.zip";
  EXPECT_EQ(*r, want.string());
  EXPECT_TRUE(fs::exists(want));
  EXPECT_EQ(app.revealed(), std::vector<fs::path>{want});
}

TEST_F(ExportFixture, RevealFailureOnlyWarns) {
  app.reveal_failure = "no file manager";
  logging::Capture cap;
  auto r = export_logs(app, std::nullopt, env());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(cap.find("export_logs: reveal_item_in_dir failed").size(), 1u);
}

TEST_F(ExportFixture, ExistingArchiveIsReplaced) {
  test::write_file(out / "bundle.zip", "old contents that are not a zip");
  auto r = export_logs(app, (out / "bundle.zip").string(), env());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_zip(*r).size(), 4u);
}

TEST_F(ExportFixture, ArchiveThatCannotBeWrittenFailsAndLeavesTheDestinationAlone) {
  // A folder holds the chosen name: the archive cannot replace it.
  fs::create_directories(out / "taken.zip" / "keep");
  auto r = export_logs(app, (out / "taken.zip").string(), env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Internal);
  EXPECT_TRUE(r.error().message().starts_with("export_logs io failed: ")) << r.error().message();
  EXPECT_TRUE(fs::exists(out / "taken.zip" / "keep"));
  // Nothing but the folder that was there before is left beside it.
  std::vector<fs::path> left;
  for (auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"taken.zip"});
}

TEST_F(ExportFixture, MissingLogFolderFailsAtOnce) {
  fs::remove_all(logs);
  auto r = export_logs(app, (out / "bundle.zip").string(), env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Internal);
  EXPECT_EQ(r.error().message(), "log directory does not exist: " + logs.string());
  EXPECT_FALSE(fs::exists(out / "bundle.zip"));
}

TEST_F(ExportFixture, DestinationChecks) {
  fs::create_directories(out / "real");
  fs::create_symlink(out / "real", out / "link");
  struct Case {
    std::string dest;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", "export_logs: destination_path empty"},
      {"  \t ", "export_logs: destination_path empty"},
      {(out / "bundle.txt").string(), "export_logs: destination_path must end in .zip"},
      {(out / "bundle.zip ").string(), "export_logs: destination_path must end in .zip"},
      {(out / "bundle").string(), "export_logs: destination_path must end in .zip"},
      {"bundle.zip", "export_logs: destination has no parent"},
      {(out / "missing" / "bundle.zip").string(),
       "export_logs: parent directory does not exist: " + (out / "missing").string()},
      {"/etc/bundle.zip",
       "export_logs: destination is inside a protected system directory (/etc/)"},
      {"/usr/share/bundle.zip",
       "export_logs: destination is inside a protected system directory (/usr/)"},
      {"/proc/self/bundle.zip",
       "export_logs: destination is inside a protected system directory (/proc/)"},
      {(out / "link" / "bundle.zip").string(), "export_logs: destination parent is a symlink"},
      {(out / "real" / "BUNDLE.ZIP").string(), ""},
      {(out / "real" / ".." / "real" / "b.Zip").string(), ""},
  };
  for (const Case& c : cases) {
    auto r = validate_export_destination(c.dest);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.dest << ": " << r.error().message();
      EXPECT_EQ(*r, fs::canonical(out / "real") / fs::path(c.dest).filename()) << c.dest;
    } else {
      ASSERT_FALSE(r.has_value()) << c.dest;
      EXPECT_EQ(r.error().kind(), error::Kind::Other) << c.dest;
      EXPECT_STREQ(r.error().code(), "other.unspecified");
      EXPECT_EQ(r.error().message(), c.error) << c.dest;
    }
  }
}

TEST_F(ExportFixture, RefusedDestinationWritesNothing) {
  auto r = export_logs(app, (out / "bundle.txt").string(), env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Other);
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_TRUE(fs::is_empty(snapshots));
}

TEST(ExportNames, ArchiveNameAndTakenFiles) {
  const platform::UtcTime t =
      std::chrono::sys_days(std::chrono::year{2025} / 12 / 31) + 23h + 59min + 58s + 999ms;
  EXPECT_EQ(export_archive_name(t), "logs_export_20251231T235958Z.zip");
  const std::pair<const char*, bool> files[] = {
      {"quillmark.2025-03-04", true}, {"quillmark.", true},      {"msi-update.log", true},
      {"quillmark", false},           {"Quillmark.2025", false}, {"notes.txt", false},
      {"msi-update.log.1", false},
  };
  for (auto [name, taken] : files) EXPECT_EQ(export_takes_file(name), taken) << name;
}

TEST(SystemInfo, FixedLinesAndNote) {
  test::ScopedTz tz("UTC");
  SystemFacts f{"1.2.3", "linux", "6.1.0", "x86_64", "quillshell", "0.4.0", "h_ef09e0f4895a251d"};
  const platform::UtcTime t =
      std::chrono::sys_days(std::chrono::year{2025} / 3 / 4) + 8h + 15min + 2s;
  const std::string want =
      "Quillmark support bundle\n"
      "Generated:     2025-03-04 08:15:02 +00:00\n"
      "App version:   1.2.3\n"
      "OS family:     linux\n"
      "OS version:    6.1.0\n"
      "Architecture:  x86_64\n"
      "quillshell runtime: 0.4.0\n"
      "Host ID:       h_ef09e0f4895a251d  (stable hash of hostname; cleartext never logged)\n"
      "\n"
      "This zip contains the past 7 days of Quillmark log files. The\n"
      "daily log binds session_id \u2194 user_email via the `Session started`\n"
      "lifecycle line \u2014 search that line, then grep `[<session_id>]` to\n"
      "scope a single user's events.\n";
  EXPECT_EQ(build_system_info(f, t), want);
}

}  // namespace
}  // namespace qm::app
