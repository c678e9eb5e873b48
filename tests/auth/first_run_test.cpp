#include "auth/first_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"

namespace qm::auth::first_run {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

const system_clock::time_point kNow = system_clock::time_point{} + 1'800'000'000s;

struct Fixture {
  test::TempDir tmp;
  fs::path qdir = tmp / "Quillmark";
  std::vector<std::string> lines;
  int keychain_clears = 0;

  CheckContext ctx(std::optional<std::string> file_id = "abc") {
    CheckContext c;
    c.quillmark_dir = qdir;
    c.current_version = "2.0.0";
    c.current_file_id = std::move(file_id);
    c.now = kNow;
    c.diag = [this](const std::string& l) { lines.push_back(l); };
    c.targets.clear_keychain = [this]() -> platform::Expected<void, std::string> {
      ++keychain_clears;
      return {};
    };
    c.targets.cache_db_path = [this]() -> platform::Expected<std::string, std::string> {
      return (tmp / "cache" / "quillmark.db").string();
    };
    c.targets.retry_media_dir = [this] {
      return std::optional<fs::path>(tmp / "cache" / "retry_media");
    };
    c.targets.gallery_cache_dir = [this] {
      return std::optional<fs::path>(tmp / "cache" / "gallery_cache");
    };
    c.targets.staging_dirs = [this] {
      return std::vector<fs::path>{tmp / "priv" / kImStagingName};
    };
    return c;
  }

  void marker(const std::string& text) { test::write_file(qdir / ".install_marker", text); }
  void pending(const std::string& text, std::chrono::seconds age) {
    fs::path p = qdir / ".update_pending";
    test::write_file(p, text);
    auto t = kNow - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
};

TEST(FirstRunClassification, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<std::pair<std::string, int>> pending;  // content, age in seconds
    std::optional<std::string> file_id;
    LaunchKind kind;
    std::optional<UpdateOutcome> outcome;
    bool pending_left;
  };
  const std::string same = "v2\nfile_id=abc\napp_version=2.0.0\nupdate_flag=1\n";
  const std::string older = "v2\nfile_id=abc\napp_version=1.9.0\nupdate_flag=1\n";
  const Case cases[] = {
      {"no marker", std::nullopt, std::nullopt, "abc", LaunchKind::FirstLaunch, std::nullopt,
       false},
      {"other tag", "v3\nfile_id=abc\napp_version=2.0.0\n", std::nullopt, "abc",
       LaunchKind::FirstLaunch, std::nullopt, false},
      {"empty marker", "", std::nullopt, "abc", LaunchKind::FirstLaunch, std::nullopt, false},
      {"same version same file", same, std::pair{std::string("2.1.0"), 10}, "abc",
       LaunchKind::Normal, std::nullopt, true},
      {"v1 tag with CRLF", "v1\r\nfile_id=abc\r\napp_version=2.0.0\r\n", std::nullopt, "abc",
       LaunchKind::Normal, std::nullopt, false},
      {"same version other file", same, std::nullopt, "def", LaunchKind::Reinstall, std::nullopt,
       false},
      {"stored id with dash prefix", "v2\nfile_id=dev-abc\napp_version=2.0.0\n", std::nullopt,
       "abc", LaunchKind::Normal, std::nullopt, false},
      {"file id unknown now", same, std::nullopt, std::nullopt, LaunchKind::Normal, std::nullopt,
       false},
      {"marker without file id", "v2\napp_version=0.1\n", std::nullopt, "abc", LaunchKind::Normal,
       std::nullopt, false},
      {"changed, flag, no pending", older, std::nullopt, "abc", LaunchKind::Reinstall, std::nullopt,
       false},
      {"changed, flag, pending matches", older, std::pair{std::string("2.0.0"), 5}, "abc",
       LaunchKind::Update, UpdateOutcome{true, "1.9.0", "2.0.0"}, false},
      {"changed, flag, pending other", older, std::pair{std::string("2.0.1"), 5}, "abc",
       LaunchKind::Reinstall, std::nullopt, false},
      {"changed, old marker without flag", "v2\nfile_id=abc\napp_version=1.0\n",
       std::pair{std::string("9.9"), 5}, "abc", LaunchKind::Update, std::nullopt, false},
      {"stale pending of another version", same, std::pair{std::string(" 2.1.0 "), 601}, "abc",
       LaunchKind::Normal, UpdateOutcome{false, std::nullopt, "2.1.0"}, false},
      {"fresh pending of another version", same, std::pair{std::string("2.1.0"), 599}, "abc",
       LaunchKind::Normal, std::nullopt, true},
      {"exactly 600 s is not stale", same, std::pair{std::string("2.1.0"), 600}, "abc",
       LaunchKind::Normal, std::nullopt, true},
      {"pending in the future", same, std::pair{std::string("2.1.0"), -3600}, "abc",
       LaunchKind::Normal, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.marker) f.marker(*c.marker);
    if (c.pending) f.pending(c.pending->first, std::chrono::seconds(c.pending->second));
    LaunchReport r = run_check(f.ctx(c.file_id));
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.update_outcome, c.outcome) << c.name;
    EXPECT_EQ(r.wiped, c.kind == LaunchKind::FirstLaunch || c.kind == LaunchKind::Reinstall)
        << c.name;
    EXPECT_EQ(f.keychain_clears, r.wiped ? 1 : 0) << c.name;
    EXPECT_EQ(fs::exists(f.qdir / ".update_pending"), c.pending_left && c.pending.has_value())
        << c.name;
    // The marker always names the running version afterwards.
    auto m = parse_marker(test::read_file(f.qdir / ".install_marker"));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->app_version, "2.0.0");
    EXPECT_EQ(m->file_id, c.file_id);
    EXPECT_TRUE(m->update_flag);
    EXPECT_EQ(take_update_outcome(), c.outcome) << c.name;
    EXPECT_FALSE(take_update_outcome()) << c.name;
  }
}

TEST(FirstRunWipe, RemovesLocalStateButNotBackups) {
  Fixture f;
  const fs::path cache = f.tmp / "cache";
  for (const char* n : {"quillmark.db", "quillmark.db-wal", "quillmark.db-shm"})
    test::write_file(cache / n, "x");
  test::write_file(cache / "retry_media" / "u1" / "a.jpg", "x");
  test::write_file(cache / "gallery_cache" / "t.jpg", "x");
  test::write_file(f.tmp / "priv" / kImStagingName / "s.jpg", "x");
  const fs::path backups = f.tmp / "backups";
  test::write_file(f.qdir / "settings.json", R"({"backup_dir":")" + backups.string() + R"("})");
  test::write_file(f.qdir / "settings.json.bak", "x");
  test::write_file(f.qdir / "logs" / "quillmark.2025-01-01", "x");
  test::write_file(f.qdir / "logs" / "keep.txt", "x");
  // A phone backup with a copy we made, and a folder of the user's own photos.
  test::write_file(backups / "UDID1" / "Manifest.db", "x");
  test::write_file(backups / "UDID1" / "ab" / "photo_optimized.JPG", "x");
  test::write_file(backups / "UDID1" / "ab" / "photo.jpg", "x");
  test::write_file(backups / "UDID1" / "ab" / "notes_optimized.txt", "x");
  test::write_file(backups / "Holiday" / "beach_optimized.jpg", "x");

  LaunchReport r = run_check(f.ctx());
  EXPECT_EQ(r.kind, LaunchKind::FirstLaunch);
  for (const char* n : {"quillmark.db", "quillmark.db-wal", "quillmark.db-shm"})
    EXPECT_FALSE(fs::exists(cache / n)) << n;
  EXPECT_FALSE(fs::exists(cache / "retry_media"));
  EXPECT_FALSE(fs::exists(cache / "gallery_cache"));
  EXPECT_FALSE(fs::exists(f.tmp / "priv" / kImStagingName));
  EXPECT_FALSE(fs::exists(f.qdir / "settings.json"));
  EXPECT_FALSE(fs::exists(f.qdir / "settings.json.bak"));
  EXPECT_FALSE(fs::exists(f.qdir / "logs" / "quillmark.2025-01-01"));
  EXPECT_TRUE(fs::exists(f.qdir / "logs" / "keep.txt"));
  EXPECT_FALSE(fs::exists(backups / "UDID1" / "ab" / "photo_optimized.JPG"));
  EXPECT_TRUE(fs::exists(backups / "UDID1" / "ab" / "photo.jpg"));
  EXPECT_TRUE(fs::exists(backups / "UDID1" / "ab" / "notes_optimized.txt"));
  EXPECT_TRUE(fs::exists(backups / "UDID1" / "Manifest.db"));
  EXPECT_TRUE(fs::exists(backups / "Holiday" / "beach_optimized.jpg"));
  EXPECT_EQ(f.lines.front(), "[first_run] no install marker \u2014 fresh install detected, wiping");
  EXPECT_EQ(f.lines[1], "[first_run] keyring cleared");
}

TEST(FirstRunWipe, SweepStopsAtDepthCap) {
  test::TempDir tmp;
  fs::path top = tmp / "backups";
  test::write_file(top / "Manifest.db", "x");
  fs::path p = top;
  for (int depth = 1; depth <= 40; ++depth) {
    p /= "d";
    test::write_file(p / "img_optimized.png", "x");
  }
  std::vector<std::string> lines;
  sweep_optimized_in(top, 0, [&](const std::string& l) { lines.push_back(l); });
  fs::path q = top;
  for (int depth = 1; depth <= 40; ++depth) {
    q /= "d";
    EXPECT_EQ(fs::exists(q / "img_optimized.png"), depth > 32) << depth;
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sweep depth cap reached"), std::string::npos);
}

TEST(FirstRunUpdate, UpdateMessageAndPendingFile) {
  Fixture f;
  f.marker("v2\nfile_id=abc\napp_version=1.9.0\n");
  run_check(f.ctx());
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines[0],
            "[first_run] app version changed (Some(\"1.9.0\") -> 2.0.0) \u2014 treating as update, "
            "keeping session");
  EXPECT_EQ(f.keychain_clears, 0);

  test::ScopedEnv cfg("XDG_CONFIG_HOME", f.tmp.path().string());
  ASSERT_TRUE(set_update_pending(true, std::string("  3.0.0 ")));
  EXPECT_EQ(test::read_file(f.qdir / ".update_pending"), "3.0.0");
  ASSERT_TRUE(set_update_pending(true, std::nullopt));
  EXPECT_EQ(test::read_file(f.qdir / ".update_pending"), "");
  ASSERT_TRUE(set_update_pending(false, std::nullopt));
  EXPECT_FALSE(fs::exists(f.qdir / ".update_pending"));
  EXPECT_TRUE(set_update_pending(false, std::nullopt));
}

}  // namespace
}  // namespace qm::auth::first_run
