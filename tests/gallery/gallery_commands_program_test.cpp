// The five gallery commands through the real program's bridge, on a generated photo
// library, before and after a photo run against the service stand-in.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gallery/fixtures.h"
#include "support/headless_program.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class GalleryCommandsProgram : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* d : {"home", "cfg", "tmp"}) fs::create_directories(dir / d);
    keyring = std::make_unique<test::PrivateKeyring>(dir / "keyring");
    if (keyring->bus_address().empty()) GTEST_SKIP() << "no private D-Bus session with a keyring";
    user = service().seed_user("ann@example.com", "pw-1")["id"].get<std::string>();
    fx = test::generate_photos(dir / "gen", "--heic-source none --photos-count 30");
    program = std::make_unique<test::HeadlessProgram>(
        test::headless_env(keyring->env(), dir.path(), api_base()), dir / "program.stderr");
    ASSERT_FALSE(program->url().empty()) << test::read_file(dir / "program.stderr");
    auto r = program->call("login", {{"email", "ann@example.com"}, {"password", "pw-1"}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }
  json call(const std::string& command, const json& args = json::object()) {
    auto r = program->call(command, args);
    EXPECT_EQ(r.status, 200) << command << ": " << r.body.dump();
    return r.body;
  }
  json backup() const { return {{"backupPath", fx.root.string()}}; }
  // albumId -> (assetCount, unavailableCount)
  static std::map<std::string, std::pair<std::int64_t, std::int64_t>> album_counts(const json& a) {
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& c : a)
      out[c["albumId"].get<std::string>()] = {c["assetCount"].get<std::int64_t>(),
                                              c["unavailableCount"].get<std::int64_t>()};
    return out;
  }
  // assetId -> alreadySynced, of the whole library's list.
  std::map<std::string, bool> all_assets() {
    std::map<std::string, bool> out;
    json args = backup();
    args["albumId"] = "__all__";
    for (const auto& a : call("list_album_assets", args))
      out[a["assetId"].get<std::string>()] = a["alreadySynced"].get<bool>();
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<test::PrivateKeyring> keyring;
  std::unique_ptr<test::HeadlessProgram> program;
  std::string user;
  test::PhotoFixture fx;
};

TEST_F(GalleryCommandsProgram, FiveCommandsBeforeAndAfterAPhotoRun) {
  const json& exp = fx.photos();
  // Fresh: nothing recorded, nothing synced.
  EXPECT_EQ(call("get_gallery_stats"), json::parse(R"({"syncedCount":0,"failedCount":0,
            "lastSyncedAt":null,"topFailureReasons":[]})"));
  EXPECT_EQ(call("count_gallery_pending_retry", backup()), 0);
  const json breakdown = call("count_gallery_breakdown", backup());
  EXPECT_EQ(breakdown, exp["breakdown"]);
  EXPECT_EQ(album_counts(call("list_gallery_albums", backup())), album_counts(exp["collections"]));
  const json& all = exp["collections"][0];
  ASSERT_EQ(all["albumId"], "__all__");
  std::set<std::string> on_phone;
  for (const auto& id : all["assetIds"]) on_phone.insert(id.get<std::string>());
  auto listed = all_assets();
  ASSERT_EQ(listed.size(), on_phone.size());
  for (const auto& [id, synced] : listed) {
    EXPECT_TRUE(on_phone.count(id)) << id;
    EXPECT_FALSE(synced) << id;
  }

  // A photo run in which the second batch is refused for good: its photos wait.
  service().script(
      "gallery/upload_with_status",
      {{{"action", "pass"}, {"times", 2}}, {{"status", 400}, {"body", {{"detail", "Bad batch"}}}}});
  auto run =
      program->call("sync_all_sources",
                    {{"backupPath", fx.root.string()},
                     {"selection", {{"imessage", false}, {"whatsapp", false}, {"gallery", true}}},
                     {"mode", "forward"}});
  ASSERT_EQ(run.status, 200) << run.body.dump();
  const json held = service().admin("GET", "gallery/" + user)["asset_ids"];
  ASSERT_EQ(held.size(), 10u) << run.body.dump();
  const int waiting = run.body["gallery"]["mediaPendingRetry"].get<int>();
  ASSERT_GT(waiting, 0) << run.body.dump();

  const json stats = call("get_gallery_stats");
  EXPECT_EQ(stats["syncedCount"], held.size());
  EXPECT_TRUE(stats["lastSyncedAt"].is_string()) << stats.dump();
  EXPECT_EQ(stats["failedCount"], waiting);
  ASSERT_EQ(stats["topFailureReasons"].size(), 1u) << stats.dump();
  EXPECT_EQ(stats["topFailureReasons"][0]["count"], waiting);
  EXPECT_EQ(call("count_gallery_pending_retry", backup()), waiting);
  json other = backup();
  other["backupPath"] = (dir / "elsewhere").string();
  EXPECT_EQ(call("count_gallery_pending_retry", other), 0);
  // A photo counts as synced when it was stored, or when its identical twin was.
  std::set<std::string> stored;
  for (const auto& id : held) stored.insert(id.get<std::string>());
  std::set<std::string> synced_set = stored;
  const std::string twin_a = exp["twins"][0], twin_b = exp["twins"][1];
  if (stored.count(twin_a) || stored.count(twin_b)) synced_set.insert({twin_a, twin_b});
  const json after = call("count_gallery_breakdown", backup());
  EXPECT_EQ(after["total"], exp["breakdown"]["total"]);
  EXPECT_EQ(after["alreadySynced"], synced_set.size());
  for (const auto& [id, synced] : all_assets()) {
    EXPECT_EQ(synced, synced_set.count(id) == 1) << id;
  }
  // The album list does not depend on what was sent.
  EXPECT_EQ(album_counts(call("list_gallery_albums", backup())), album_counts(exp["collections"]));
}

}  // namespace
}  // namespace qm
