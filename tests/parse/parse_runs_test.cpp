#include "parse/parse_runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "db/backup_folder.h"
#include "logging/log.h"
#include "parse/fixtures.h"
#include "platform/folders.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {
namespace fs = std::filesystem;
using test::exec_sql;

const std::string kSmsId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
const std::string kBookId = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";

// A phone backup with sms.db (and optionally the address book) in a private TMPDIR,
// so the run folders it leaves (or doesn't) can be counted.
struct Backup {
  qm::test::TempDir tmp;
  qm::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  qm::test::TempDir root;
  fs::path manifest = root / "Manifest.db";
  explicit Backup(bool with_sms = true, bool with_book = false) {
    exec_sql(manifest, test::kManifestSchema);
    if (with_sms) {
      exec_sql(manifest, "INSERT INTO Files VALUES ('" + kSmsId +
                             "','HomeDomain','Library/SMS/sms.db',1,NULL);");
      fs::create_directories(db::backup_file_path(root.path(), kSmsId).parent_path());
      exec_sql(db::backup_file_path(root.path(), kSmsId), test::kModernSchema);
    }
    if (with_book) {
      exec_sql(manifest, "INSERT INTO Files VALUES ('" + kBookId +
                             "','HomeDomain','Library/AddressBook/AddressBook.sqlitedb',1,NULL);");
      fs::create_directories(db::backup_file_path(root.path(), kBookId).parent_path());
      exec_sql(db::backup_file_path(root.path(), kBookId),
               "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Nickname "
               "TEXT, Organization "
               "TEXT);CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, "
               "property INTEGER, value "
               "TEXT);INSERT INTO ABPerson VALUES (1,'Ann',NULL,NULL,NULL);"
               "INSERT INTO ABMultiValue VALUES (1,1,3,'+15550001111');");
    }
  }
  void sms(const std::string& sql) { exec_sql(db::backup_file_path(root.path(), kSmsId), sql); }
  std::size_t run_folders() const {
    std::size_t n = 0;
    auto priv = platform::private_temp_dir();
    if (!priv) return 0;
    for (const auto& e : fs::directory_iterator(*priv))
      n += e.path().filename().string().starts_with(kSmsParsePrefix);
    return n;
  }
  Result<ImessageParse> parse(std::int64_t lower = 0,
                              std::optional<std::int64_t> first_known = std::nullopt,
                              const platform::CancellationToken* cancel = nullptr) {
    return parse_imessages_inner(root.path().string(), lower, first_known, std::nullopt,
                                 std::nullopt, std::nullopt, cancel);
  }
};

TEST(ParseRuns, RunFolderIsPrivateAndRemoved) {
  qm::test::TempDir tmp;
  qm::test::ScopedEnv env("TMPDIR", tmp.path().string());
  fs::path where;
  {
    auto f = RunFolder::create(kSmsParsePrefix);
    ASSERT_TRUE(f) << f.error().message();
    where = f->path();
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(where.filename().string().starts_with(kSmsParsePrefix));
    EXPECT_NE(where.parent_path(), tmp.path());  // never directly in the shared folder
    qm::test::write_file(where / "sms.db", "x");
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(ParseRuns, PhoneBackupParseLeavesNothingBehind) {
  Backup b(true, true);
  b.sms(
      "INSERT INTO handle VALUES (1,'+15550001111');"
      "INSERT INTO message (ROWID, text, date, handle_id) VALUES (1,'hi',0,1),(2,'there',0,1);");
  logging::Capture cap;
  auto r = b.parse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result.messages.size(), 2u);
  EXPECT_EQ(r->contacts.resolve("+15550001111"), "Ann");
  EXPECT_EQ(cap.find("[PERF] iMessage parse: sms.db copy").size(), 1u);
  EXPECT_EQ(cap.find("[PERF] iMessage parse: sms_parser::parse").size(), 1u);
  EXPECT_EQ(b.run_folders(), 0u);
}

TEST(ParseRuns, FailuresLeaveNoCopyEither) {
  {
    Backup b(false);
    auto r = b.parse();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sms.db not found in Manifest.db");
    EXPECT_EQ(r.error().kind(), error::Kind::Parse);
    EXPECT_EQ(b.run_folders(), 0u);
  }
  {
    Backup b;
    qm::test::write_file(db::backup_file_path(b.root.path(), kSmsId),
                         "this is not a database file at all........");
    auto r = b.parse();
    ASSERT_FALSE(r);
    EXPECT_EQ(b.run_folders(), 0u);
  }
  {
    // The stored sms.db is a link to a database outside the backup: never copied, never read.
    Backup b;
    qm::test::TempDir outside;
    exec_sql(outside / "other.db", test::kModernSchema);
    exec_sql(outside / "other.db",
             "INSERT INTO message (ROWID, text, date) VALUES (1,'not from this phone',0);");
    fs::remove(db::backup_file_path(b.root.path(), kSmsId));
    fs::create_symlink(outside / "other.db", db::backup_file_path(b.root.path(), kSmsId));
    auto r = b.parse();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    EXPECT_EQ(b.run_folders(), 0u);
  }
  {
    Backup b;
    platform::CancellationToken token;
    token.cancel();
    auto r = b.parse(0, std::nullopt, &token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
    EXPECT_EQ(b.run_folders(), 0u);
  }
}

TEST(ParseRuns, AddressBookIsOptional) {
  Backup b;
  b.sms("INSERT INTO handle VALUES (1,'+15550001111');");
  logging::Capture cap;
  auto r = b.parse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contacts.resolve("+15550001111"), "+15550001111");
  EXPECT_EQ(cap.find("AddressBook.sqlitedb not in Manifest.db").size(), 1u);
}

// What a backup holds in place of a database that cannot be read never holds a sync
// up: a FIFO is not waited on, a link is not followed. The backup's own databases
// (Manifest.db, sms.db) end the read with an error naming the file; without the
// address book, or with a log beside sms.db that the check refuses, the read goes on.
TEST(ParseRuns, WhatCannotBeReadIsRefusedAtOnceAndNamed) {
  const auto fifo = [](const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  qm::test::TempDir outside;
  exec_sql(outside / "book",
           "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Nickname "
           "TEXT, Organization TEXT); CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, "
           "record_id INTEGER, property INTEGER, value TEXT); INSERT INTO ABPerson VALUES "
           "(1,'Not',NULL,NULL,NULL); INSERT INTO ABMultiValue VALUES (1,1,3,'+15550001111');");
  exec_sql(outside / "wal", "CREATE TABLE x (y);");
  const std::string kWalId = "ee0d7e5fb2ce288813306e4d4636395e047a3d28";
  struct Case {
    const char* name;
    std::function<fs::path(const Backup&)> plant;  // returns what is in the way
    const char* error;                             // nullptr: the read goes on
    const char* warning;                           // logged when the read goes on
    const char* named = "+15550001111";            // the handle's name then
  };
  const Case cases[] = {
      {"Manifest.db as a FIFO",
       [&](const Backup& b) {
         fifo(b.manifest);
         return b.manifest;
       },
       "Cannot open Manifest.db: it is not a regular file", nullptr},
      {"sms.db as a FIFO",
       [&](const Backup& b) {
         const fs::path p = db::backup_file_path(b.root.path(), kSmsId);
         fifo(p);
         return p;
       },
       "Cannot read sms.db: it is not a regular file", nullptr},
      {"address book as a FIFO",
       [&](const Backup& b) {
         const fs::path p = db::backup_file_path(b.root.path(), kBookId);
         fifo(p);
         return p;
       },
       nullptr, "AddressBook load failed: Cannot open AddressBook: it is not a regular file"},
      {"address book a link to another",
       [&](const Backup& b) {
         const fs::path p = db::backup_file_path(b.root.path(), kBookId);
         fs::remove(p);
         fs::create_symlink(outside / "book", p);
         return p;
       },
       nullptr,
       "AddressBook load failed: Cannot open AddressBook: it is a link, which is not "
       "followed"},
      {"sms.db's log a link",
       [&](const Backup& b) {
         exec_sql(b.manifest, "INSERT INTO Files VALUES ('" + kWalId +
                                  "','HomeDomain','Library/SMS/sms.db-wal',1,NULL);");
         const fs::path p = db::backup_file_path(b.root.path(), kWalId);
         fs::create_directories(p.parent_path());
         fs::create_symlink(outside / "wal", p);
         return p;
       },
       nullptr, "sms.db side file left out", "Ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backup b(true, true);
    b.sms(
        "INSERT INTO handle VALUES (1,'+15550001111');"
        "INSERT INTO message (ROWID, text, date, handle_id) VALUES (1,'hi',0,1);");
    const fs::path in_the_way = c.plant(b);
    logging::Capture cap;
    auto answered = qm::test::answered_in_time([&] { return b.parse(); }, in_the_way);
    ASSERT_TRUE(answered);
    auto& r = *answered;
    EXPECT_EQ(b.run_folders(), 0u);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->result.messages.size(), 1u);
    EXPECT_EQ(r->contacts.resolve("+15550001111"), c.named);
    bool warned = false;
    for (const auto& rec : cap.records()) {
      warned = warned || rec.message.find(c.warning) != std::string::npos;
      for (const auto& f : rec.fields)
        warned = warned || logging::value_text(f.value).find(c.warning) != std::string::npos;
    }
    EXPECT_TRUE(warned);
  }
}

TEST(ParseRuns, DateBoundsFromKnownMessages) {
  Backup b;
  b.sms(
      "INSERT INTO message (ROWID, text, date) VALUES "
      "(1,'a',100),(2,'b',200),(3,'c',300),(4,'d',NULL);");
  auto ids = [](const ImessageParse& p) {
    std::vector<std::int64_t> v;
    for (const auto& m : p.result.messages) v.push_back(m.rowid);
    return v;
  };
  {
    auto r = b.parse(2);  // after message 2's date
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), (std::vector<std::int64_t>{3}));
  }
  {
    auto r = b.parse(0, 2);  // backfill: up to message 2's date (inclusive) or below its id
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), (std::vector<std::int64_t>{1, 2, 4}));
  }
  {
    logging::Capture cap;
    auto r = b.parse(0, 99);  // unknown: full archive with a warning
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r), (std::vector<std::int64_t>{1, 2, 3, 4}));
    auto warn = cap.find(
        "iMessage backfill: date lookup for first_known_id failed — falling back to full-archive "
        "backfill");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(logging::value_text(*logging::field(warn[0], "first_known_id")), "99");
  }
}

TEST(ParseRuns, MacIdRange) {
  struct Case {
    std::int64_t message_rowid;
    std::int64_t attachment_rowid;
    bool ok;
  };
  for (auto c :
       {Case{999'999'999, 5, true}, Case{1'000'000'000, 5, false}, Case{5, 1'000'000'000, false}}) {
    ParseResult r;
    MessageDto m;
    m.rowid = c.message_rowid;
    m.chat_id = 7;
    m.handle_id = 3;
    m.attachment_ids = {c.attachment_rowid};
    r.messages.push_back(m);
    AttachmentDto a;
    a.rowid = c.attachment_rowid;
    r.attachments.push_back(a);
    r.chats.push_back(ChatDto{7, "c", std::nullopt, 45, {3}});
    auto s = shift_mac_ids(r);
    if (c.ok) {
      ASSERT_TRUE(s);
      EXPECT_EQ(r.messages[0].rowid, 1'999'999'999);
      EXPECT_EQ(r.messages[0].attachment_ids[0], 1'000'000'005);
      EXPECT_EQ(r.attachments[0].rowid, 1'000'000'005);
      EXPECT_EQ(r.messages[0].chat_id, 7);
      EXPECT_EQ(r.messages[0].handle_id, 3);
      EXPECT_EQ(r.chats[0].rowid, 7);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(),
                "chat.db ROWID 1000000000 exceeds the Mac ID namespace offset");
    }
  }
}

TEST(ParseRuns, MacStoreSnapshot) {
  qm::test::TempDir tmp;
  qm::test::ScopedEnv env("TMPDIR", tmp.path().string());
  qm::test::TempDir home;
  qm::test::ScopedEnv home_env("HOME", home.path().string());
  auto missing = parse_mac_messages_inner(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Cannot open chat.db: "))
      << missing.error().message();

  fs::create_directories(home / "Library/Messages");
  exec_sql(home / "Library/Messages/chat.db", test::kModernSchema);
  auto empty = parse_mac_messages_inner(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->max_rowid_shifted, 1'000'000'000);

  exec_sql(home / "Library/Messages/chat.db",
           "INSERT INTO chat VALUES (4,'c4',NULL,45);INSERT INTO message (ROWID, text) VALUES "
           "(7,'x'),(9,'y');"
           "INSERT INTO message (ROWID, text, item_type) VALUES (12,'event',1);"
           "INSERT INTO chat_message_join VALUES (4,7);");
  auto r = parse_mac_messages_inner(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->result.messages.size(), 2u);
  EXPECT_EQ(r->result.messages[0].rowid, 1'000'000'007);
  EXPECT_EQ(r->result.messages[0].chat_id, 4);
  EXPECT_EQ(r->max_rowid_shifted, 1'000'000'012);  // the whole table, not just what was read
  auto priv = platform::private_temp_dir();
  ASSERT_TRUE(priv);
  for (const auto& e : fs::directory_iterator(*priv)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kMacSnapshotPrefix)) << e.path();
  }
}

// The Mac's store is read through the check as well: its newest rows, still in the log
// beside chat.db while Messages holds it open, are read from a private copy of the two;
// a FIFO or a link in place of chat.db is refused at once, a log that is a link is left
// out.
TEST(ParseRuns, MacStoreReadThroughTheCheck) {
  qm::test::TempDir tmp;
  qm::test::ScopedEnv env("TMPDIR", tmp.path().string());
  qm::test::TempDir home;
  qm::test::ScopedEnv home_env("HOME", home.path().string());
  const fs::path chat = home / "Library/Messages/chat.db";
  fs::create_directories(chat.parent_path());
  exec_sql(chat, std::string("PRAGMA journal_mode=WAL;") + test::kModernSchema +
                     "INSERT INTO chat VALUES (4,'c4',NULL,45);"
                     "INSERT INTO message (ROWID, text) VALUES (7,'x');"
                     "INSERT INTO chat_message_join VALUES (4,7);");
  sqlite3* messages_app = nullptr;
  ASSERT_EQ(sqlite3_open(chat.c_str(), &messages_app), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(messages_app,
                         "PRAGMA wal_autocheckpoint=0; INSERT INTO message (ROWID, text) VALUES "
                         "(8,'newest'); INSERT INTO chat_message_join VALUES (4,8);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(fs::file_size(chat.string() + "-wal"), 0u);
  auto r = parse_mac_messages_inner(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result.messages.size(), 2u);
  EXPECT_EQ(r->max_rowid_shifted, 1'000'000'008);
  sqlite3_close(messages_app);

  qm::test::TempDir elsewhere;
  exec_sql(elsewhere / "chat.db", test::kModernSchema);
  exec_sql(elsewhere / "wal", "CREATE TABLE x (y);");
  struct Case {
    const char* name;
    std::function<fs::path()> plant;
    const char* error;  // nullptr: read, one message
  };
  const Case cases[] = {
      {"chat.db as a FIFO",
       [&] {
         fs::remove(chat);
         EXPECT_EQ(::mkfifo(chat.c_str(), 0600), 0);
         return chat;
       },
       "Cannot open chat.db: it is not a regular file"},
      {"chat.db a link to a database elsewhere",
       [&] {
         fs::remove(chat);
         fs::create_symlink(elsewhere / "chat.db", chat);
         return chat;
       },
       "Cannot open chat.db: it is a link, which is not followed"},
      {"its log a link",
       [&] {
         fs::create_symlink(elsewhere / "wal", chat.string() + "-wal");
         return chat;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(chat.string() + "-wal");
    fs::remove(chat.string() + "-shm");
    fs::remove(chat);
    exec_sql(chat, std::string(test::kModernSchema) +
                       "INSERT INTO chat VALUES (4,'c4',NULL,45);"
                       "INSERT INTO message (ROWID, text) VALUES (7,'x');"
                       "INSERT INTO chat_message_join VALUES (4,7);");
    const fs::path in_the_way = c.plant();
    logging::Capture cap;
    auto answered = qm::test::answered_in_time(
        [] { return parse_mac_messages_inner(std::nullopt, std::nullopt, std::nullopt); },
        in_the_way);
    ASSERT_TRUE(answered);
    auto& got = *answered;
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->result.messages.size(), 1u);
    EXPECT_EQ(cap.find("write-ahead log left out").size(), 1u);
  }
}

}  // namespace
}  // namespace qm::parse
