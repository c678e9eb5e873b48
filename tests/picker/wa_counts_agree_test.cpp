// The WhatsApp counts read the store once for both counting commands. Beside them here
// stands the plain reading of their rules that they replaced: every row kept as read,
// the whole manifest in a map, every (chat, date) pair known. Both must give the same
// answers on generated backups and on a store of odd rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_map>

#include "db/backup_folder.h"
#include "db/logged_rows.h"
#include "db/sqlite.h"
#include "picker/wa_counts.h"
#include "platform/text.h"
#include "platform/time.h"
#include "support/test_env.h"
#include "upload/sync_state.h"
#include "whatsapp/models.h"
#include "whatsapp/wa_fixture.h"
#include "whatsapp/wa_parser.h"

namespace qm::picker {
namespace {

namespace fs = std::filesystem;

// ---- The plain reading
namespace plain {

struct Row {
  std::int64_t pk = 0;
  std::optional<std::int64_t> date;
  std::int32_t type = 0;
  std::optional<std::string> media_path;
  std::optional<std::string> content;
  std::optional<std::string> jid;
};

std::unordered_map<std::string, std::string> manifest_files(const std::string& backup_path) {
  std::unordered_map<std::string, std::string> out;
  auto conn = db::Database::open(db::BackupFolder::manifest_path(backup_path).string(),
                                 db::OpenOptions::read_only_file());
  if (!conn) return out;
  auto st = conn->prepare("SELECT relativePath, fileID FROM Files WHERE domain = ?1");
  if (!st) return out;
  st->bind(1, whatsapp::kWaDomain);
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto path = st->row().text(0);
    auto id = st->row().text(1);
    if (!path || !id) continue;
    if (db::is_safe_file_id(*id)) {
      out.insert_or_assign(*path, *id);
    } else {
      out.erase(*path);
    }
  }
  return out;
}

std::optional<std::vector<Row>> rows(const fs::path& db_path, bool with_jid) {
  auto conn = db::open_immutable(foreign(db_path));
  if (!conn) return std::nullopt;
  const bool with_title = whatsapp::wa_parser::probe_schema(*conn).has_media_title;
  auto st = conn->prepare(wa_eligible_messages_sql(with_jid, with_title));
  if (!st) return std::nullopt;
  std::vector<Row> out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    const db::Row r = st->row();
    auto pk = r.i64(0);
    auto date = r.opt_i64(1);
    auto type = r.opt_i32(2);
    auto path = r.opt_text(3);
    auto content = r.opt_text(4);
    if (!pk || !date || !type || !path || !content) continue;
    Row x{*pk, *date, type->value_or(0), *path, *content, std::nullopt};
    if (with_jid) {
      auto jid = r.opt_text(5);
      if (!jid) continue;
      x.jid = *jid;
    }
    out.push_back(std::move(x));
  }
  return out;
}

enum class Kind { Ignored, Text, Media };

struct Classifier {
  std::string root;
  std::unordered_map<std::string, std::string> files = manifest_files(root);

  // (kind, has text)
  std::pair<Kind, bool> classify(const Row& r) const {
    const bool text = r.content && !platform::trim_white_space(*r.content).empty();
    if (r.type == 7) return {Kind::Text, text};
    if (!r.media_path) return {r.type == 0 ? Kind::Text : Kind::Ignored, text};
    auto id = files.find("Message/" + *r.media_path);
    if (id == files.end()) return {Kind::Ignored, text};
    std::error_code ec;
    const auto size = fs::file_size(db::backup_file_path(root, id->second), ec);
    return {!ec && size != 0 ? Kind::Media : Kind::Ignored, text};
  }
};

std::optional<std::int64_t> anchor(const fs::path& db_path, std::int64_t checkpoint) {
  auto conn = db::open_immutable(foreign(db_path));
  if (!conn) return std::nullopt;
  auto a = whatsapp::wa_parser::effective_forward_anchor_from_conn(*conn, checkpoint);
  return a ? *a : 0;
}

std::optional<WaCounts> whole_store(const fs::path& db_path, const std::string& backup,
                                    std::int64_t checkpoint) {
  auto read = rows(db_path, false);
  if (!read) return std::nullopt;
  const std::int64_t above = anchor(db_path, checkpoint).value_or(0);
  const Classifier c{backup};
  WaCounts out;
  for (const Row& r : *read) {
    const auto [kind, text] = c.classify(r);
    if (kind == Kind::Ignored) continue;
    const int msg = text ? 1 : 0, media = kind == Kind::Media ? 1 : 0;
    out.messages_total += msg;
    out.media_total += media;
    if (r.pk > above) {
      out.messages_new += msg;
      out.media_new += media;
    }
  }
  return out;
}

std::optional<WaNewCounts> per_chat(const fs::path& db_path, const std::string& backup,
                                    const WhatsappCutoffs& cutoffs) {
  auto read = rows(db_path, true);
  if (!read) return std::nullopt;
  upload::KnownMessages known;
  for (const Row& r : *read)
    if (r.jid && r.date) known.insert({*r.jid, *r.date});
  std::map<std::string, std::int64_t> effective;
  for (const auto& [jid, cutoff] : cutoffs) {
    if (cutoff > 9'000'000'000 || cutoff < -9'000'000'000) continue;
    const platform::LocalTime naive(
        std::chrono::seconds(cutoff + platform::kAppleEpochUnixSeconds));
    const auto chosen = upload::resolve_server_cursor(
        naive, known, jid, platform::process_time_zone(), platform::RepeatedTime::Earliest);
    effective[jid] = platform::utc_to_apple_seconds(platform::UtcTime(chosen.time_since_epoch()));
  }
  const Classifier c{backup};
  WaNewCounts out;
  for (const Row& r : *read) {
    const auto [kind, text] = c.classify(r);
    if (kind == Kind::Ignored) continue;
    auto cut = r.jid ? effective.find(*r.jid) : effective.end();
    if (cut != effective.end() && r.date && *r.date <= cut->second) continue;
    if (text) ++out.messages;
    if (kind == Kind::Media) {
      ++out.media;
      if (r.date &&
          *r.date <= std::numeric_limits<std::int64_t>::max() - platform::kAppleEpochUnixSeconds)
        out.media_times.push_back(*r.date + platform::kAppleEpochUnixSeconds);
    }
  }
  return out;
}

}  // namespace plain

// Cursor tables that put each chat's cursor on one of its own messages, and nine hours
// before or after one (so either reading of the cursor can meet a message in a zone nine
// hours from UTC), besides none at all.
std::vector<WhatsappCutoffs> cursor_tables(const fs::path& db_path) {
  auto conn = std::move(db::open_immutable(foreign(db_path))).value();
  auto st = std::move(conn.prepare(
                          "SELECT s.ZCONTACTJID, CAST(m.ZMESSAGEDATE AS INTEGER) FROM ZWAMESSAGE "
                          "m JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION WHERE "
                          "m.ZMESSAGEDATE IS NOT NULL ORDER BY m.Z_PK"))
                .value();
  std::map<std::string, std::vector<std::int64_t>> dates;
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    auto jid = st.row().opt_text(0);
    auto date = st.row().opt_i64(1);
    if (jid && *jid && date && *date) dates[**jid].push_back(**date);
  }
  WhatsappCutoffs on_message, after_message, before_message;
  for (const auto& [jid, ds] : dates) {
    on_message[jid] = ds[ds.size() / 2];
    after_message[jid] = ds[ds.size() / 3] + 9 * 3600;
    before_message[jid] = ds[ds.size() / 4] - 9 * 3600;
  }
  return {{}, on_message, after_message, before_message};
}

std::int64_t max_pk(const fs::path& db_path) {
  auto conn = std::move(db::open_immutable(foreign(db_path))).value();
  return conn.query_i64("SELECT MAX(Z_PK) FROM ZWAMESSAGE").value().value_or(0);
}

void expect_agree(const fs::path& db, const std::string& backup, const std::string& what) {
  const std::int64_t top = max_pk(db);
  for (const std::int64_t checkpoint : {std::int64_t{0}, top / 2, top, top + 1}) {
    const auto got = count_whatsapp(foreign(db), backup, checkpoint, {});
    const auto want = plain::whole_store(db, backup, checkpoint);
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (!got) return;
    EXPECT_EQ(got->rows, *want) << what << " checkpoint " << checkpoint;
    EXPECT_EQ(got->manifest_files, plain::manifest_files(backup).size()) << what;
  }
  // Nine hours ahead of UTC and nine behind: a cursor's two readings lie nine hours
  // apart, the wall-clock one before or after the UTC one.
  for (const char* zone : {"Asia/Tokyo", "Pacific/Gambier"}) {
    qm::test::ScopedEnv tz("TZ", zone);
    int table = 0;
    for (const WhatsappCutoffs& cutoffs : cursor_tables(db)) {
      ++table;
      const auto got = count_whatsapp(foreign(db), backup, 0, cutoffs);
      const auto want = plain::per_chat(db, backup, cutoffs);
      ASSERT_TRUE(got && want) << what;
      EXPECT_EQ(got->by_chat, *want) << what << " " << zone << " cursor table " << table;
    }
  }
}

struct Agree : ::testing::Test {
  qm::test::TempDir dir;
};

TEST_F(Agree, OnGeneratedBackups) {
  const char* cases[] = {
      "--messages 10 --with-whatsapp --wa-chats 9 --wa-messages 400 --odd-rows --edge-dates",
      "--messages 10 --with-whatsapp --wa-chats 4 --wa-messages 120 --wa-schema no-title "
      "--odd-rows",
      "--messages 10 --with-whatsapp --wa-chats 6 --wa-messages 300 --wa-media 80 --wa-wal",
  };
  int n = 0;
  for (const char* args : cases) {
    const fs::path out = dir.path() / ("gen" + std::to_string(n++));
    const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                            "/tests/standin/gen_backup.py' --out '" + out.string() +
                            "' --heic-source none --udid agree " + args + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string backup = (out / "agree").string();
    auto db = db::backup_db_path(backup, whatsapp::kWaDomain, whatsapp::kChatStorageName);
    ASSERT_TRUE(db) << args;
    expect_agree(db->file, backup, args);
  }
}

// Rows the generator does not write: manifest entries listed twice, an unsafe id, a
// chat JID that is not text, a media path that is not text, media shared between
// messages, link previews with a titled preview and no text of their own, a cursor
// outside the calendar.
TEST_F(Agree, OnOddRows) {
  using whatsapp::test::exec_sql;
  using whatsapp::test::kBase;
  using whatsapp::test::msg;
  whatsapp::test::Backup b;
  const fs::path db = dir.path() / "ChatStorage.sqlite";
  exec_sql(db, whatsapp::test::chat_storage_schema());
  exec_sql(db,
           "INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID) VALUES (1, 0, "
           "'a@s.whatsapp.net'), (2, 1, 'g@g.us'), (3, 0, x'6240732e77686174736170702e6e6574'), "
           "(4, 0, 'c@s.whatsapp.net');"
           "INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZTITLE) VALUES (1, 'Media/p.jpg', "
           "NULL), (2, 'Media/twice.jpg', ' cap '), (3, 'Media/unsafe.jpg', NULL), (4, "
           "'Media/v.opus', NULL), (5, x'00', NULL), (6, 'Media/gone.jpg', NULL), (7, 'Media/"
           "relisted.png', NULL), (8, '', NULL);");
  b.add("Message/Media/p.jpg", "aa01", "bytes");
  b.add("Message/Media/twice.jpg", "aa02", "");       // listed first as an empty file ...
  b.add("Message/Media/twice.jpg", "aa03", "bytes");  // ... then again, present
  b.add("Message/Media/unsafe.jpg", "aa04", "bytes");
  b.add("Message/Media/unsafe.jpg", "ab/../../aa04", "", false);  // the later entry unlists it
  b.add("Message/Media/v.opus", "aa05", "bytes");
  b.add("Message/Media/gone.jpg", "aa06", "", false);
  b.add("Message/Media/relisted.png", "ab/../../aa07", "", false);
  b.add("Message/Media/relisted.png", "aa07", "bytes");
  b.add("Message/", "aa08", "bytes");
  b.add("ChatStorage.sqlite", "aa09", "");
  std::string rows;
  int pk = 0;
  // A row dated `pk` seconds after the base (`date` "" ) or as `date` says.
  const auto add = [&](int session, const std::string& text, int type,
                       const std::string& media = "NULL", const std::string& date = "") {
    ++pk;
    rows +=
        msg(pk, date.empty() ? std::to_string(kBase + pk) : date, text, type, 0, session, media);
  };
  for (int session : {1, 2, 3, 4}) {
    add(session, "'hello " + std::to_string(session) + "'", 0);
    add(session, "NULL", 1, "1");  // every chat shares p.jpg
    add(session, "'  '", 1, "2");
    add(session, "'x'", 1, "3");
    add(session, "NULL", 3, "4");
    add(session, "'blob path'", 1, "5");
    add(session, "NULL", 1, "6");
    add(session, "NULL", 8, "7");
    add(session, "'empty path'", 1, "8");
    add(session, "'undated'", 0, "NULL", "NULL");
    add(session, "' tab\t'", 0, "NULL", std::to_string(kBase + pk + 1) + ".75");
    add(session, "'link'", 7, "1");
    add(session, "'   '", 7, "2");  // a link preview's title is not its text
    add(session, "NULL", 7, "2");
    add(session, "'blob date'", 0, "NULL", "x'01'");
  }
  exec_sql(db, rows);
  const std::vector<WhatsappCutoffs> extra = {
      {{"a@s.whatsapp.net", kBase + 5}, {"g@g.us", 9'000'000'000'000'000'000}},
      {{"c@s.whatsapp.net", kBase + 40 + 9 * 3600}, {"nobody@s.whatsapp.net", kBase}},
  };
  expect_agree(db, b.root().string(), "odd rows");
  for (const WhatsappCutoffs& cutoffs : extra) {
    EXPECT_EQ(count_whatsapp(foreign(db), b.root().string(), 0, cutoffs)->by_chat,
              plain::per_chat(db, b.root().string(), cutoffs));
  }
  // No manifest: texts still count, media do not.
  fs::remove(b.manifest());
  expect_agree(db, b.root().string(), "odd rows without a manifest");
}

}  // namespace
}  // namespace qm::picker
