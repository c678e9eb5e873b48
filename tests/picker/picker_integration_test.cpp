// The chat picker on generated backups and Mac homes: the fixture generator
// (tests/standin/gen_backup.py) writes, beside each fixture, the listing a correct
// picker shows, worked out from the rows it inserted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/fake_app_handle.h"
#include "parse/fixtures.h"
#include "picker/chat_list.h"
#include "picker/counts_commands.h"
#include "platform/files.h"
#include "support/headless_program.h"
#include "support/test_env.h"

namespace qm::picker {
namespace {

namespace fs = std::filesystem;
using JsonDoc = nlohmann::json;

// Runs the generator into `out`; returns the fixture's folder and its expected file.
std::pair<fs::path, JsonDoc> generate(const fs::path& out, const std::string& args) {
  const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                          "/tests/standin/gen_backup.py' --out '" + out.string() +
                          "' --heic-source none " + args + " >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".expected.json")) {
      return {out / name.substr(0, name.size() - std::string(".expected.json").size()),
              JsonDoc::parse(*platform::read_whole_file(e.path()))};
    }
  }
  ADD_FAILURE() << "no expected file in " << out;
  return {};
}

// The listing's chats against the generator's, on the fields it works out.
void compare(const JsonDoc& got, const JsonDoc& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const JsonDoc& g = got[i];
    const JsonDoc& w = want[i];
    const std::string id = what + " " + w["chatId"].get<std::string>();
    for (const char* key : {"chatId", "displayName", "identifier", "messageCount", "mediaCount",
                            "isGroup", "firstActivity", "lastActivity", "members"}) {
      EXPECT_EQ(g[key], w[key]) << id << " " << key;
    }
  }
}

struct Generated : ::testing::Test {
  qm::test::TempDir dir;
  qm::test::ScopedEnv home{"HOME", dir.path().string()};
  qm::test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir / "cfg").string()};
  std::shared_ptr<state::AppState> st =
      state::AppState::create(std::make_shared<qm::test::FakeAppHandle>(), "http://127.0.0.1:9");
  void SetUp() override { st->mark_bootstrap_done(); }
};

TEST_F(Generated, PhoneBackupsInBothSchemasListWhatTheGeneratorInserted) {
  struct Case {
    const char* args;
  };
  const Case cases[] = {
      {"--schema modern --chats 24 --odd-rows --edge-dates --recently-deleted 3 --with-whatsapp "
       "--wa-chats 8"},
      {"--schema legacy --chats 12 --odd-rows --edge-dates"},
      {"--schema modern --chats 6 --with-whatsapp --wa-chats 5 --wa-schema no-title"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path out = dir / ("gen" + std::to_string(n++));
    auto [backup, expected] = generate(out, c.args);
    ASSERT_TRUE(expected.contains("picker")) << c.args;
    auto listed = list_backup_chats_inner(*st, backup.string(), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(listed) << listed.error().fmt();
    compare((*listed)["imessage"], expected["picker"]["imessage"], c.args);
    if (expected.contains("whatsapp") && !expected["whatsapp"].is_null()) {
      compare((*listed)["whatsapp"], expected["whatsapp"]["picker"], c.args);
    } else {
      EXPECT_TRUE((*listed)["whatsapp"].empty()) << c.args;
    }
  }
}

TEST_F(Generated, TheMacStoreListsWhatTheGeneratorInserted) {
  auto [home_dir, expected] = generate(dir / "mac", "--kind mac-home --chats 10 --odd-rows");
  ASSERT_TRUE(expected.contains("picker"));
  qm::test::ScopedEnv mac_home("HOME", home_dir.string());
  auto listed = list_backup_chats_inner(*st, kMacMessagesRoot, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(listed) << listed.error().fmt();
  compare((*listed)["imessage"], expected["picker"]["imessage"], "mac");
  EXPECT_TRUE((*listed)["whatsapp"].empty());
}

TEST_F(Generated, SignedOutEveryResolvedPhotoIsNewWithoutImageMessagesToMatch) {
  auto [backup, expected] = generate(dir / "photos", "--chats 4 --attachments 0 --with-photos");
  ASSERT_TRUE(expected.contains("photos"));
  const auto device = expected["photos"]["breakdown"]["device"].get<std::int64_t>();
  ASSERT_GT(device, 0);
  auto counts = count_new_content(*st, backup.string(), {});
  ASSERT_TRUE(counts) << counts.error().fmt();
  EXPECT_EQ((*counts)["photos"], device);
  EXPECT_EQ((*counts)["imessageMedia"], 0);
  EXPECT_EQ((*counts)["whatsappMessages"], 0) << "no WhatsApp database";
  auto messages = count_backup_messages(*st, backup.string(), {});
  ASSERT_TRUE(messages) << messages.error().fmt();
  EXPECT_EQ((*messages)["imessage"]["new"], (*counts)["imessageMessages"]);
  EXPECT_TRUE((*messages)["whatsapp"].is_null());
}

// A Messages store too old to read is said to be so by the chooser's listings and counts at
// once, before any sync: no chats and no counts, with the reader's reason; the backup's
// WhatsApp chats and counts are not held back by it.
TEST_F(Generated, AMessagesStoreTooOldToReadIsNamedAndBlocksNothingElse) {
  auto [backup, expected] = generate(dir / "old", "--chats 4 --with-whatsapp");
  const fs::path sms = expected["paths"]["sms_db"].get<std::string>();
  fs::remove(sms);
  parse::test::exec_sql(sms, parse::test::kPreReactionSchema);
  const std::string refusal = "Unsupported Messages store: the message table of sms.db is missing";
  auto says_too_old = [&](const JsonDoc& answer, const char* what) {
    ASSERT_TRUE(answer.contains("tooOld")) << what;
    EXPECT_TRUE(answer["tooOld"].value("imessage", "").starts_with(refusal))
        << what << ": " << answer["tooOld"].dump();
  };
  for (bool names_only : {false, true}) {
    SCOPED_TRACE(names_only ? "names only" : "full listing");
    auto listed =
        list_backup_chats_inner(*st, backup.string(), std::nullopt, std::nullopt, names_only);
    ASSERT_TRUE(listed) << listed.error().fmt();
    EXPECT_TRUE((*listed)["imessage"].empty());
    says_too_old(*listed, "list_backup_chats");
    EXPECT_EQ((*listed)["whatsapp"].size(), expected["whatsapp"]["picker"].size());
  }
  auto counts = count_backup_messages(*st, backup.string(), {});
  ASSERT_TRUE(counts) << counts.error().fmt();
  EXPECT_TRUE((*counts)["imessage"].is_null());
  says_too_old(*counts, "count_backup_messages");
  EXPECT_FALSE((*counts)["whatsapp"].is_null());
  auto fresh = count_new_content(*st, backup.string(), {});
  ASSERT_TRUE(fresh) << fresh.error().fmt();
  EXPECT_EQ((*fresh)["imessageMessages"], 0);
  EXPECT_GT((*fresh)["whatsappMessages"].get<std::int64_t>(), 0);
}

TEST(PickerThroughTheBridge, ListingsAndCancelAnswerThePage) {
  qm::test::TempDir dir;
  fs::create_directories(dir / "tmp");
  auto [backup, expected] = generate(dir / "gen", "--chats 9 --with-whatsapp");
  qm::test::HeadlessProgram p({{"HOME", dir.path().string()},
                               {"XDG_CONFIG_HOME", (dir / "cfg").string()},
                               {"TMPDIR", (dir / "tmp").string()},
                               {"QUILLMARK_API_BASE", "http://127.0.0.1:9/"},
                               {"QUILLMARK_LOG", "info"}},
                              dir / "stderr.txt");
  ASSERT_FALSE(p.url().empty());
  auto full = p.call("list_backup_chats",
                     {{"backupPath", backup.string()}, {"fromDate", nullptr}, {"toDate", nullptr}});
  ASSERT_EQ(full.status, 200) << full.body.dump();
  compare(full.body["imessage"], expected["picker"]["imessage"], "bridge");
  compare(full.body["whatsapp"], expected["whatsapp"]["picker"], "bridge whatsapp");
  auto names = p.call("list_backup_chat_names", {{"backupPath", backup.string()}});
  ASSERT_EQ(names.status, 200) << names.body.dump();
  EXPECT_LE(names.body["imessage"].size(), full.body["imessage"].size());
  auto cancel = p.call("cancel_chat_list");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_TRUE(cancel.body.is_null());
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace qm::picker
