#include "picker/wa_counts.h"

#include <gtest/gtest.h>

#include "parse/fixtures.h"
#include "platform/text.h"
#include "platform/time.h"
#include "whatsapp/wa_fixture.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_transformer.h"

namespace qm::picker {
namespace {

namespace fs = std::filesystem;
using parse::test::foreign;
using whatsapp::test::exec_sql;
using whatsapp::test::kBase;
using whatsapp::test::msg;

enum class WcFile { None, Present, Empty, NotListed, UnsafeId, Link };

std::string wc_sessions() {
  return "INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
         "'a@s.whatsapp.net'), (2, 0, 'b@s.whatsapp.net'), (3, 1, 'c@g.us'), (4, 2, "
         "'status@broadcast');";
}

// A message with an optional media item whose file the backup holds (or not).
void wc_add(const whatsapp::test::Backup& b, const fs::path& db, int pk, int session, double date,
            int type, const std::string& text, const std::string& path = "",
            WcFile file = WcFile::None, const std::string& title = "NULL") {
  std::string item = "NULL";
  if (!path.empty() || file != WcFile::None) {
    item = std::to_string(pk);
    exec_sql(db, "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMESSAGE, ZMEDIALOCALPATH, ZTITLE) VALUES (" +
                     item + ", " + item + ", " +
                     (path.empty() ? std::string("NULL") : "'" + path + "'") + ", " + title + ")");
  }
  const std::string rel = "Message/" + path;
  const std::string id = "f" + std::to_string(pk) + "0000";
  switch (file) {
    case WcFile::Present:
      b.add(rel, id, "bytes");
      break;
    case WcFile::Empty:
      b.add(rel, id, "");
      break;
    case WcFile::UnsafeId:
      // Names a file inside the backup, but only by climbing out of its folder.
      b.add(rel, "ab/../../" + id, "", false);
      qm::test::write_file(b.root() / id, "bytes");
      break;
    case WcFile::Link: {
      // A link to a file of this computer outside the backup.
      const fs::path outside = b.root().parent_path() / ("outside-" + id);
      qm::test::write_file(outside, "bytes");
      const fs::path p = b.add(rel, id, "", false);
      fs::create_directories(p.parent_path());
      fs::create_symlink(outside, p);
      break;
    }
    case WcFile::None:
    case WcFile::NotListed:
      break;
  }
  exec_sql(db, msg(pk, std::to_string(date), text, type, 0, session, item));
}

struct WaCountsTest : ::testing::Test {
  whatsapp::test::Backup b;
  qm::test::TempDir dir;
  fs::path db = dir.path() / "ChatStorage.sqlite";
  void SetUp() override {
    exec_sql(db, whatsapp::test::chat_storage_schema());
    exec_sql(db, wc_sessions());
  }
  WaCounts rows(std::int64_t checkpoint = 0) {
    auto c = count_whatsapp_rows(foreign(db), b.root().string(), checkpoint);
    EXPECT_TRUE(c.has_value());
    return c.value_or(WaCounts{});
  }
};

// The messages a sync sends and the transformer keeps with some text, the media those
// it keeps with a file: counted the same, one message at a time.
WaCounts wc_sent(const whatsapp::test::Backup& b, const fs::path& db) {
  whatsapp::WaParseArgs args;
  args.backup_root = b.root().string();
  auto parsed = whatsapp::wa_parser::parse(args, db);
  EXPECT_TRUE(parsed) << parsed.error().message();
  if (!parsed) return {};
  // Staged as the run stages what the parse found; the transformer reads only the name.
  for (auto& item : parsed->media_items)
    if (item.backup_file) item.staged_file = item.local_path;
  WaCounts sent;
  for (const auto& conv : whatsapp::wa_transformer::transform(*parsed)) {
    for (const auto& m : conv.messages) {
      sent.messages_total += !platform::trim_white_space(m.content.value_or("")).empty();
      sent.media_total += m.file_path.has_value();
    }
  }
  sent.messages_new = sent.messages_total;
  sent.media_new = sent.media_total;
  return sent;
}

TEST_F(WaCountsTest, OneMessageCountsAsASyncWouldSendIt) {
  struct Case {
    const char* what;
    int type;
    const char* text;
    const char* path;
    WcFile file;
    const char* title;
    std::int64_t messages, media;
  };
  const Case cases[] = {
      {"text", 0, "'hi'", "", WcFile::None, "NULL", 1, 0},
      {"picture without a local path", 1, "'with text'", "", WcFile::NotListed, "NULL", 0, 0},
      {"voice note in the backup", 3, "NULL", "Media/v.OPUS", WcFile::Present, "NULL", 0, 1},
      {"voice note not listed", 3, "NULL", "Media/v.opus", WcFile::NotListed, "NULL", 0, 0},
      {"video", 1, "'clip'", "Media/c.MOV", WcFile::Present, "NULL", 0, 0},
      {"empty picture file", 1, "NULL", "Media/z.jpg", WcFile::Empty, "NULL", 0, 0},
      {"captioned picture", 1, "NULL", "Media/p.jpg", WcFile::Present, "'caption'", 1, 1},
      {"picture without caption", 1, "NULL", "Media/q.jpg", WcFile::Present, "NULL", 0, 1},
      {"picture listed under an unsafe id", 1, "NULL", "Media/u.jpg", WcFile::UnsafeId, "NULL", 0,
       0},
      {"picture whose file is a link", 1, "NULL", "Media/l.jpg", WcFile::Link, "NULL", 0, 0},
      {"image sent as a document", 8, "NULL", "Media/d.png", WcFile::Present, "NULL", 0, 1},
      {"PDF document", 8, "NULL", "Media/d.pdf", WcFile::Present, "NULL", 0, 0},
      {"link preview", 7, "'see https://x.example'", "", WcFile::None, "NULL", 1, 0},
      {"link preview with text and a titled preview", 7, "'see it'", "", WcFile::NotListed,
       "'Example page'", 1, 0},
      // The preview's title is not sent: the message goes up as its blank text, that is
      // not at all.
      {"link preview, blank text, titled preview", 7, "'   '", "", WcFile::NotListed,
       "'Example page'", 0, 0},
      {"link preview, no text, titled preview", 7, "NULL", "", WcFile::NotListed, "'Example page'",
       0, 0},
      {"blank text", 0, "'   '", "", WcFile::None, "NULL", 0, 0},
  };
  int pk = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec_sql(db, "DELETE FROM ZWAMESSAGE; DELETE FROM ZWAMEDIAITEM;");
    ++pk;
    wc_add(b, db, pk, 1, kBase + pk, c.type, c.text, c.path, c.file, c.title);
    const WaCounts want{c.messages, c.messages, c.media, c.media};
    EXPECT_EQ(wc_sent(b, db), want) << "the transformer's decision";
    EXPECT_EQ(rows(), want);
    auto fresh = count_whatsapp_new_by_chat(foreign(db), b.root().string(), {});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->messages, c.messages);
    EXPECT_EQ(fresh->media, c.media);
  }
}

TEST_F(WaCountsTest, NewIsAboveTheAnchorUnlessTheServiceKnowsMoreThanThisStore) {
  wc_add(b, db, 1, 1, kBase + 1, 0, "'one'");
  wc_add(b, db, 2, 2, kBase + 2, 0, "'two'");
  wc_add(b, db, 3, 3, kBase + 3, 1, "'three'", "Media/x.jpg", WcFile::Present);
  wc_add(b, db, 4, 4, kBase + 4, 0, "'status'");
  EXPECT_EQ(rows(0), (WaCounts{3, 3, 1, 1}));
  EXPECT_EQ(rows(2), (WaCounts{3, 1, 1, 1}));
  EXPECT_EQ(rows(3), (WaCounts{3, 0, 1, 0}));
  EXPECT_EQ(rows(99), (WaCounts{3, 3, 1, 1}));
}

TEST(WaCountsOlderStore, WithoutCaptionsTheStoreIsStillCounted) {
  whatsapp::test::Backup b;
  qm::test::TempDir dir;
  const fs::path db = dir.path() / "ChatStorage.sqlite";
  exec_sql(db, whatsapp::test::chat_storage_schema(false) + wc_sessions());
  exec_sql(db, "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH) VALUES (1, 'Media/p.jpg')");
  b.add("Message/Media/p.jpg", "ab00", "bytes");
  exec_sql(db, msg(1, std::to_string(kBase), "NULL", 1, 0, 1, "1") +
                   msg(2, std::to_string(kBase + 1), "'hi'", 0, 0, 2));
  EXPECT_EQ(count_whatsapp_rows(foreign(db), b.root().string(), 0), (WaCounts{1, 1, 1, 1}));
  auto fresh = count_whatsapp_new_by_chat(foreign(db), b.root().string(), {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->messages, 1);
  EXPECT_EQ(fresh->media, 1);
}

TEST_F(WaCountsTest, AnUnreadableManifestStillCountsTexts) {
  wc_add(b, db, 1, 1, kBase + 1, 0, "'one'");
  wc_add(b, db, 2, 1, kBase + 2, 1, "NULL", "Media/x.jpg", WcFile::Present);
  fs::remove(b.manifest());
  EXPECT_EQ(rows(), (WaCounts{1, 1, 0, 0}));
  EXPECT_FALSE(count_whatsapp_rows(foreign(dir.path() / "missing.sqlite"), b.root().string(), 0));
  EXPECT_FALSE(
      count_whatsapp_new_by_chat(foreign(dir.path() / "missing.sqlite"), b.root().string(), {}));
}

TEST_F(WaCountsTest, PerChatNewIsAfterTheCursorAndAChatWithoutOneIsSentWhole) {
  // Chat a: held up to +20.
  wc_add(b, db, 1, 1, kBase + 10, 0, "'old'");
  wc_add(b, db, 2, 1, kBase + 20, 0, "'at the cursor'");
  wc_add(b, db, 3, 1, kBase + 21, 1, "NULL", "Media/new.jpg", WcFile::Present);
  exec_sql(db, msg(4, "NULL", "'undated'", 0, 0, 1));
  // Chat b: never synced, dates at and before 2001 included.
  wc_add(b, db, 5, 2, 0, 0, "'epoch'");
  wc_add(b, db, 6, 2, -5, 0, "'before 2001'");
  wc_add(b, db, 7, 2, kBase, 1, "'captioned'", "Media/cap.jpg", WcFile::Present);
  // Chat c: a cursor outside the calendar is no cursor; a picture dated past any
  // calendar counts but has no time.
  wc_add(b, db, 8, 3, kBase + 5, 0, "'group'");
  wc_add(b, db, 9, 3, 1e19, 1, "NULL", "Media/far.jpg", WcFile::Present);
  const WhatsappCutoffs cutoffs{{"a@s.whatsapp.net", kBase + 20},
                                {"c@g.us", 9'000'000'000'000'000'000}};
  auto got = count_whatsapp_new_by_chat(foreign(db), b.root().string(), cutoffs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->messages, 1 + 3 + 1);
  EXPECT_EQ(got->media, 3);
  EXPECT_EQ(got->media_times,
            (std::vector<std::int64_t>{kBase + 21 + platform::kAppleEpochUnixSeconds,
                                       kBase + platform::kAppleEpochUnixSeconds}));
  // Without cursors every message is new.
  auto all = count_whatsapp_new_by_chat(foreign(db), b.root().string(), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->messages, 7);
  EXPECT_EQ(all->media, 3);
}

}  // namespace
}  // namespace qm::picker
