// The real program under the usual file-creation mask (022, which leaves what a program
// makes without a mode of its own readable by every user): nothing it makes under the
// home, configuration or temporary folder is open to another user of the computer, and
// what an earlier version left open becomes private at the next start, all kept. What
// the person made (the backup folder they chose) keeps the mode they gave it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "db/sqlite.h"
#include "device/standin_fixture.h"
#include "support/program_fixture.h"

namespace qm {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class PrivateFilesProgramTest : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The person's own folders, which the program does not make, are theirs to set.
    for (const char* d : {"home", "cfg", "tmp"}) fs::permissions(dir / d, fs::perms::owner_all);
    service().seed_user("ann@example.com", "pw-1");
  }

  // Every entry of the three folders that another user may read, write or enter.
  std::vector<std::string> open_entries() {
    std::vector<std::string> out;
    for (const char* d : {"home", "cfg", "tmp"}) {
      // The Mac store and the desktop are the person's own.
      for (auto& e : test::open_to_others(dir / d, {"Library", "Desktop"}))
        out.push_back(std::string(d) + "/" + e);
    }
    return out;
  }

  test::ScopedUmask usual{022};
};

// A generated phone backup (or Mac home) in `out`; the folder it made there.
fs::path generate(const fs::path& out, const std::string& args) {
  test::generate_fixture(out, "--messages 12 --chats 3 " + args);
  for (const auto& e : fs::directory_iterator(out))
    if (e.is_directory()) return e.path();
  return out;
}

TEST_F(PrivateFilesProgramTest, NothingMadeBySignInSyncAndLogExportIsOpenToOthers) {
  if (!test::fixture_generator_available()) GTEST_SKIP() << "python3 with sqlite3 is missing";
  const fs::path backup = generate(dir / "gen-phone",
                                   "--seed 5 --udid phone --attachments 4 --with-whatsapp "
                                   "--wa-media 3 --with-photos --photos-count 4");
  const fs::path mac = generate(dir / "gen-mac", "--seed 6 --kind mac-home --attachments 3");
  fs::rename(mac / "Library", dir / "home" / "Library");
  fs::create_directories(dir / "home" / "Desktop");
  start_program();
  login("ann@example.com", "pw-1");
  // The default backup folder, then one the person names.
  ASSERT_EQ(program->call("get_backup_dir").status, 200);
  const fs::path chosen = dir / "home" / "Phones" / "Backups";
  auto set = program->call("set_backup_dir", {{"path", chosen.string()}});
  ASSERT_EQ(set.status, 200) << set.body.dump();

  auto r = program->call(
      "sync_all_sources",
      {{"backupPath", backup.string()},
       {"selection",
        {{"imessage", true}, {"whatsapp", true}, {"gallery", true}, {"macMessages", true}}},
       {"mode", "forward"}},
      test::kHangLimit);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  for (const char* k : {"imessage", "whatsapp", "gallery", "macMessages"})
    EXPECT_EQ(r.body[k]["success"], true) << k << " " << r.body[k].dump();
  const fs::path bundle = dir / "home" / "Desktop" / "logs.zip";
  auto exported = program->call("export_logs", {{"destinationPath", bundle.string()}});
  ASSERT_EQ(exported.status, 200) << exported.body.dump();

  // What the run made is there to be looked at.
  for (const fs::path& p :
       {dir / "home" / "Quillmark", chosen, dir / "cfg" / "Quillmark" / "settings.json",
        dir / "cfg" / "Quillmark" / "logs",
        dir / "cfg" / "com.harborvale.quillmark" / "quillmark.db",
        dir / "cfg" / "com.harborvale.quillmark" / "photos_snapshot", bundle})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(open_entries(), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(program->stop(), 0);
}

TEST_F(PrivateFilesProgramTest, WhatAnEarlierVersionLeftOpenBecomesPrivateAndIsKept) {
  const fs::path backups = dir / "home" / "Backups";
  start_program();
  login("ann@example.com", "pw-1");
  ASSERT_EQ(program->call("set_backup_dir", {{"path", backups.string()}}).status, 200);
  EXPECT_EQ(program->stop(), 0);
  // A phone's backup an earlier version made, and a folder of the person's own beside it.
  const std::string phone = "00008030-001A2B3C4D5E6F70";
  test::write_file(backups / phone / "Manifest.db", "a phone backup");
  fs::create_directories(backups / "notes");
  const fs::path cfg = dir / "cfg";
  const std::string settings = test::read_file(cfg / "Quillmark" / "settings.json");
  ASSERT_NE(settings.find("device_id"), std::string::npos);
  const fs::path cache_db = cfg / "com.harborvale.quillmark" / "quillmark.db";
  {
    auto db = db::Database::open(cache_db.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE earlier (v TEXT); INSERT INTO earlier VALUES ('kept')"));
  }
  // An earlier version made everything with the default modes.
  for (const fs::path& top : {cfg, dir / "home" / "Backups"}) {
    for (const auto& e : fs::recursive_directory_iterator(top))
      fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  fs::permissions(backups, fs::perms(0755));
  ASSERT_NE(open_entries(), std::vector<std::string>{});

  start_program();
  // The start is done once the program answers; what it keeps is as it was.
  EXPECT_EQ(program->call("get_backup_dir").body, json(backups.string()));
  // The backup folder is the person's and keeps its mode, as does their own folder in
  // it; the phone's backup is private through its own folder.
  const std::vector<std::string> persons_and_inside_phone{
      "home/Backups 0755", "home/Backups/" + phone + "/Manifest.db 0644",
      "home/Backups/notes 0755"};
  EXPECT_EQ(open_entries(), persons_and_inside_phone);
  EXPECT_EQ(test::read_file(cfg / "Quillmark" / "settings.json"), settings);
  EXPECT_EQ(test::read_file(backups / phone / "Manifest.db"), "a phone backup");
  auto db = db::Database::open(cache_db.string());
  ASSERT_TRUE(db);
  auto kept = db->prepare("SELECT v FROM earlier");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->step().value_or(false));
  EXPECT_EQ(kept->row().text(0).value_or(""), "kept");
  EXPECT_EQ(program->stop(), 0);
}

// The mode of what `p` names (through a link), in octal.
std::string mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// The folder the person names for backups keeps the mode they gave it, when they choose
// it and at every later start: their home, a folder shared with a group, one everybody
// writes in, one named through a link to elsewhere. What the program makes is private:
// the default folder when it makes it, and each phone's folder that a backup makes in
// whichever folder it is (the sidecar writes under the usual mask).
TEST(BackupFolderModes, AChosenFolderKeepsItsModeAndEachPhonesFolderIsPrivate) {
  test::ScopedUmask usual{022};
  struct Case {
    const char* name;
    const char* folder;  // under the test folder; none: the default one
    const char* mode;    // the person's, given before the choice
    const char* link;    // the name the person gives, a link to `folder`
  };
  const Case cases[] = {
      {"the home", "home", "0755", nullptr},
      {"a group's folder", "home/shared", "2775", nullptr},
      {"a folder everybody writes in", "drop", "1777", nullptr},
      {"a link to a folder outside the home", "outside/backups", "0755", "home/backups"},
      {"the default folder, made fresh", nullptr, "0700", nullptr},
  };
  const std::string scenario = std::string(R"({"devices":[{"udid":")") + test::kUdid +
                               R"(","name":"Phone","ios":"17.4","productType":"iPhone14,2",)"
                               R"("paired":true,"willEncrypt":false}],"backup":{"attempts":[{}]}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir top;
    for (const char* d : {"home", "cfg", "tmp"}) fs::create_directories(top / d);
    fs::permissions(top / "home", fs::perms(0755));
    const fs::path folder = c.folder ? top / c.folder : top / "home" / "Quillmark";
    const fs::path named = c.link ? top / c.link : folder;
    if (c.folder) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(std::stoi(c.mode, nullptr, 8)));
    }
    if (c.link) fs::create_directory_symlink(folder, named);
    test::SidecarStandin standin(scenario);
    const std::map<std::string, std::string> env{{"HOME", (top / "home").string()},
                                                 {"XDG_CONFIG_HOME", (top / "cfg").string()},
                                                 {"TMPDIR", (top / "tmp").string()},
                                                 {"QUILLMARK_API_BASE", "http://127.0.0.1:9/"}};
    {
      test::HeadlessProgram program(env, top / "stderr.txt");
      ASSERT_FALSE(program.url().empty()) << test::read_file(top / "stderr.txt");
      if (c.folder) {
        auto set = program.call("set_backup_dir", {{"path", named.string()}});
        ASSERT_EQ(set.status, 200) << set.body.dump();
      }
      EXPECT_EQ(program.call("get_backup_dir").body, json(named.string()));
      EXPECT_EQ(mode_of(folder), c.mode) << "once chosen";

      auto events = program.events();
      ASSERT_TRUE(events);
      auto started = program.call("start_backup", {{"udid", test::kUdid}, {"full", false}});
      ASSERT_EQ(started.status, 200) << started.body.dump();
      ASSERT_TRUE(events->wait_for([](const std::vector<test::BridgeEvent>& es) {
        for (const auto& e : es)
          if (e.name == "backup-complete" || e.name == "backup-error") return true;
        return false;
      }));
      ASSERT_EQ(events->payloads("backup-complete").size(), 1u)
          << test::read_file(top / "stderr.txt");
      // (In a group's folder it also keeps the folder's group for what is made in it.)
      EXPECT_EQ(mode_of(folder / test::kUdid).substr(1), "700") << "the phone's folder";
      EXPECT_EQ(mode_of(folder), c.mode) << "after a backup";
      EXPECT_EQ(program.stop(), 0);
    }
    test::HeadlessProgram later(env, top / "stderr.txt");
    ASSERT_FALSE(later.url().empty()) << test::read_file(top / "stderr.txt");
    // The start is done once the program answers.
    EXPECT_EQ(later.call("get_backup_dir").body, json(named.string()));
    EXPECT_EQ(mode_of(folder), c.mode) << "after a later start";
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(named));
    }
    EXPECT_EQ(later.stop(), 0);
  }
}

// Another user made the program's usual temporary folder name first (here a link to a
// folder of theirs): the sync runs all the same and writes nothing where the link leads.
TEST_F(PrivateFilesProgramTest, APlantedTemporaryFolderNameStopsNoSync) {
  if (!test::fixture_generator_available()) GTEST_SKIP() << "python3 with sqlite3 is missing";
  const fs::path backup = generate(dir / "gen-phone", "--seed 7 --udid phone --attachments 3");
  fs::create_directories(dir / "theirs");
  fs::create_directory_symlink(dir / "theirs",
                               dir / "tmp" / ("quillmark-" + std::to_string(::getuid())));
  start_program();
  login("ann@example.com", "pw-1");
  auto r = program->call("sync_all_sources",
                         {{"backupPath", backup.string()},
                          {"selection", {{"imessage", true}, {"whatsapp", false}}},
                          {"mode", "forward"}},
                         test::kHangLimit);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["imessage"]["success"], true) << r.body["imessage"].dump();
  EXPECT_GT(r.body["imessage"]["messagesSynced"].get<int>(), 0) << r.body["imessage"].dump();
  EXPECT_TRUE(fs::is_empty(dir / "theirs"));
  EXPECT_EQ(open_entries(), std::vector<std::string>{});
  EXPECT_EQ(program->stop(), 0);
}

}  // namespace
}  // namespace qm
