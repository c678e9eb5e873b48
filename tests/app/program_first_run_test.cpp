// The real program, started several times on one home: a first start wipes what an
// earlier installation left, later starts keep everything, and an update recorded
// before a restart is reported once.
#include <gtest/gtest.h>

#include "auth/first_run.h"
#include "support/headless_program.h"
#include "support/test_env.h"

namespace qm {
namespace {
namespace fs = std::filesystem;

struct ProgramHome {
  test::TempDir dir;
  fs::path cfg = dir / "cfg";
  fs::path qdir = cfg / "Quillmark";
  fs::path cache = cfg / "com.harborvale.quillmark";

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path().string()},
            {"XDG_CONFIG_HOME", cfg.string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"QUILLMARK_API_BASE", "http://127.0.0.1:9/"},
            {"QUILLMARK_LOG", "info"}};
  }
  void seed() const {
    test::write_file(cache / "quillmark.db", "earlier installation");
    test::write_file(cache / "retry_media" / "u1" / "photo.jpg", "x");
    test::write_file(qdir / "settings.json", R"({"device_id":"old-device"})");
  }
};

TEST(ProgramFirstRun, FirstStartWipesLaterStartsKeepAndUpdateIsReportedOnce) {
  ProgramHome home;
  fs::create_directories(home.dir / "tmp");
  home.seed();
  {
    test::HeadlessProgram p(home.env(), home.dir / "stderr.txt");
    ASSERT_FALSE(p.url().empty()) << test::read_file(home.dir / "stderr.txt");
    auto outcome = p.call("take_update_outcome");
    EXPECT_EQ(outcome.status, 200);
    EXPECT_TRUE(outcome.body.is_null());
    EXPECT_EQ(p.stop(), 0);
  }
  EXPECT_FALSE(fs::exists(home.cache / "retry_media"));
  EXPECT_FALSE(fs::exists(home.qdir / "settings.json"));
  // The start after the wipe creates a fresh cache database of its own.
  EXPECT_NE(test::read_file(home.cache / "quillmark.db"), "earlier installation");
  ASSERT_TRUE(fs::exists(home.qdir / ".install_marker"));
  EXPECT_NE(test::read_file(home.dir / "stderr.txt").find("fresh install detected, wiping"),
            std::string::npos);

  // Second start: nothing is wiped.
  home.seed();
  {
    test::HeadlessProgram p(home.env(), home.dir / "stderr2.txt");
    ASSERT_FALSE(p.url().empty());
    auto pending =
        p.call("set_update_pending",
               {{"pending", true}, {"targetVersion", std::string(" ") + QM_VERSION + " "}});
    EXPECT_EQ(pending.status, 200);
    EXPECT_TRUE(pending.body.is_null());
    auto bad = p.call("set_update_pending", {{"targetVersion", "1"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(p.stop(), 0);
  }
  EXPECT_TRUE(fs::exists(home.cache / "retry_media" / "u1" / "photo.jpg"));
  EXPECT_EQ(test::read_file(home.qdir / "settings.json"), R"({"device_id":"old-device"})");
  EXPECT_EQ(test::read_file(home.qdir / ".update_pending"), QM_VERSION);

  // Third start: the marker says an older version ran before; the pending update
  // names this one, so it installed. The outcome is handed out once.
  auto marker = test::read_file(home.qdir / ".install_marker");
  marker.replace(marker.find(std::string("app_version=") + QM_VERSION),
                 12 + std::string(QM_VERSION).size(), "app_version=0.0.1");
  test::write_file(home.qdir / ".install_marker", marker);
  {
    test::HeadlessProgram p(home.env(), home.dir / "stderr3.txt");
    ASSERT_FALSE(p.url().empty());
    auto first = p.call("take_update_outcome");
    EXPECT_EQ(
        first.body,
        (nlohmann::json{{"installed", true}, {"fromVersion", "0.0.1"}, {"toVersion", QM_VERSION}}));
    EXPECT_TRUE(p.call("take_update_outcome").body.is_null());
    EXPECT_EQ(p.stop(), 0);
  }
  EXPECT_FALSE(fs::exists(home.qdir / ".update_pending"));
  EXPECT_TRUE(fs::exists(home.cache / "retry_media" / "u1" / "photo.jpg"));
  EXPECT_NE(test::read_file(home.dir / "stderr3.txt").find("treating as update, keeping session"),
            std::string::npos);
}

}  // namespace
}  // namespace qm
