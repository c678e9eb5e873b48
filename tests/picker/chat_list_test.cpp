#include "picker/chat_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include "app/fake_app_handle.h"
#include "db/cache_db.h"
#include "logging/log.h"
#include "picker_fixture.h"
#include "upload/failed_store.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_fixture.h"

namespace qm::picker {
namespace {

using namespace test;
using platform::Json;

TEST(ChatListKey, NoKeyForTheMacOrAnUnreadableManifest) {
  Backup b;
  EXPECT_FALSE(chat_list_key(kMacMessagesRoot, std::nullopt, std::nullopt, false, "u").has_value());
  EXPECT_FALSE(
      chat_list_key((b.dir.path() / "none").string(), std::nullopt, std::nullopt, false, "u")
          .has_value());
  const auto k = chat_list_key(b.root_text(), "not a date", std::nullopt, false, "u");
  ASSERT_TRUE(k);
  EXPECT_EQ(k, chat_list_key(b.root_text(), "not a date", std::nullopt, false, "u"));
  // Every part tells keys apart, also where a plain joined text would not.
  const std::optional<std::string> variants[] = {
      chat_list_key(b.root_text(), std::nullopt, std::nullopt, false, "u"),
      chat_list_key(b.root_text(), "not a date", std::nullopt, true, "u"),
      chat_list_key(b.root_text(), "not a date", std::nullopt, false, std::nullopt),
      chat_list_key(b.root_text(), std::nullopt, "not a date", false, "u"),
  };
  for (const auto& v : variants) EXPECT_NE(v, k);
  exec_sql(b.manifest(), "CREATE TABLE grow (x); INSERT INTO grow VALUES (randomblob(9000));");
  EXPECT_NE(chat_list_key(b.root_text(), "not a date", std::nullopt, false, "u"), k);
}

TEST(ChatListCache, TheNinthKeyEmptiesTheCacheAndAnExistingKeyIsReplaced) {
  state::ChatListCache cache;
  for (int i = 0; i < 8; ++i) chat_list_cache_put(cache, "k" + std::to_string(i), Json(i));
  chat_list_cache_put(cache, "k3", Json(33));
  EXPECT_EQ(cache.entries.size(), 8u);
  EXPECT_EQ(chat_list_cache_get(cache, "k3"), Json(33));
  chat_list_cache_put(cache, "k8", Json(8));
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(chat_list_cache_get(cache, "k8"), Json(8));
  EXPECT_FALSE(chat_list_cache_get(cache, "k0").has_value());
  state::clear_chat_list_cache(cache);
  EXPECT_TRUE(cache.entries.empty());
}

struct ChatListing : ::testing::Test {
  Backup b;
  qm::test::ScopedEnv home{"HOME", b.dir.path().string()};
  qm::test::ScopedEnv cfg{"XDG_CONFIG_HOME", (b.dir.path() / "cfg").string()};
  std::shared_ptr<state::AppState> st =
      state::AppState::create(std::make_shared<qm::test::FakeAppHandle>(), "http://127.0.0.1:9");
  std::filesystem::path sms = b.sms(kModernSms);

  void SetUp() override {
    st->mark_bootstrap_done();
    exec_sql(sms, "INSERT INTO chat VALUES (1, 'a', NULL, 45), (2, 'b', NULL, 45);" +
                      modern_msg(1, 1, "'hi'", T0) + modern_msg(2, 2, "'yo'", T0));
  }
  void sign_in(const std::string& user) {
    std::unique_lock lock(st->session->mu);
    st->session->session = auth::TokenSession{};
    st->session->session->user_id = user;
  }
  Result<Json> list(bool names_only = false, std::optional<std::string> from = std::nullopt,
                    std::optional<std::string> to = std::nullopt) {
    return list_backup_chats_inner(*st, b.root_text(), from, to, names_only);
  }
};

TEST_F(ChatListing, CachedUntilASyncClearsIt) {
  auto first = list();
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ((*first)["imessage"].size(), 2u);
  EXPECT_TRUE((*first)["whatsapp"].empty());
  // The database changes, the manifest does not: the answer comes from the cache.
  exec_sql(sms, "INSERT INTO chat VALUES (3, 'c', NULL, 45);" + modern_msg(3, 3, "'new'", T0));
  logging::Capture cap;
  auto second = list();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  auto perf = cap.find("[PERF] list_backup_chats total");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_EQ(logging::value_text(*logging::field(perf[0], "cache_hit")), "true");
  // The names-only pass has its own entry.
  EXPECT_EQ((*list(true))["imessage"].size(), 3u);
  state::clear_chat_list_cache(*st->chat_list_cache);
  EXPECT_EQ((*list())["imessage"].size(), 3u);
}

TEST_F(ChatListing, UnparseableBoundIsOpenLoggedAndPartOfTheKey) {
  logging::Capture cap;
  auto r = list(false, "2024-03-01");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["imessage"].size(), 2u);
  EXPECT_EQ(cap.find("list_backup_chats: unparseable date-range bound — ignoring").size(), 1u);
  EXPECT_EQ(st->chat_list_cache->entries.size(), 1u);
}

// A bound beyond the years an instant holds stands for the last (or first) instant,
// not for no bound: nothing was sent after 2262, everything after 1677.
TEST_F(ChatListing, BoundsBeyondTheYearsAnInstantHoldsAreItsEnds) {
  struct Case {
    const char* name;
    std::optional<std::string> from, to;
    std::int64_t messages;
  };
  const Case cases[] = {
      {"from the year 3000", "3000-01-01T00:00:00Z", std::nullopt, 0},
      {"to the year 3000", std::nullopt, "3000-01-01T00:00:00Z", 2},
      {"from 1600", "1600-01-01T00:00:00Z", std::nullopt, 2},
      {"to 1600", std::nullopt, "1600-01-01T00:00:00Z", 0},
      {"to the first instant there is", std::nullopt, "1677-09-21T00:12:43.145224192Z", 0},
  };
  for (const Case& c : cases) {
    logging::Capture cap;
    auto r = list(false, c.from, c.to);
    ASSERT_TRUE(r) << c.name << ": " << r.error().fmt();
    std::int64_t messages = 0;
    for (const auto& chat : (*r)["imessage"]) messages += chat["messageCount"].get<std::int64_t>();
    EXPECT_EQ(messages, c.messages) << c.name;
    EXPECT_TRUE(cap.find("list_backup_chats: unparseable date-range bound — ignoring").empty())
        << c.name;
  }
}

TEST_F(ChatListing, AFailingSideIsAnsweredButNotCached) {
  exec_sql(sms, "DROP TABLE chat");
  auto r = list();
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["imessage"].empty());
  EXPECT_TRUE(st->chat_list_cache->entries.empty());
}

// A database that is there but cannot be read is named in the answer's error, and the
// answer comes at once: a FIFO is not waited on, a link is not followed (not even to a
// database elsewhere), a file that is no database is said to be damaged. An address
// book that cannot be read leaves the chats named by their handles.
TEST_F(ChatListing, ADatabaseThatCannotBeReadIsNamedAtOnce) {
  namespace fs = std::filesystem;
  const std::string book_sql =
      "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Nickname TEXT, "
      "Organization TEXT); CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id "
      "INTEGER, property INTEGER, value TEXT);";
  exec_sql(sms,
           "INSERT INTO handle VALUES (1, '+15550001111'); INSERT INTO chat_handle_join "
           "VALUES (1, 1);");
  const fs::path book = b.put("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb",
                              "31bb7ba8914766d4ba40d6dfb6113c8b614be442", "", false);
  fs::create_directories(book.parent_path());
  exec_sql(book, book_sql +
                     "INSERT INTO ABPerson VALUES (1, 'Ann', 'Lee', NULL, NULL);"
                     "INSERT INTO ABMultiValue VALUES (1, 1, 3, '+15550001111');");
  const fs::path outside_book = b.dir / "outside-book";
  exec_sql(outside_book, book_sql +
                             "INSERT INTO ABPerson VALUES (1, 'Not', 'Theirs', NULL, NULL);"
                             "INSERT INTO ABMultiValue VALUES (1, 1, 3, '+15550001111');");
  const fs::path outside_sms = b.dir / "outside-sms";
  exec_sql(outside_sms,
           std::string(kModernSms) + "INSERT INTO chat VALUES (9, 'elsewhere', NULL, 45);");
  const fs::path wa = b.put(whatsapp::kWaDomain, "ChatStorage.sqlite", "7c1e2b0a", "", false);
  fs::create_directories(wa.parent_path());
  exec_sql(wa, whatsapp::test::chat_storage_schema());

  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto text = [](const fs::path& p) { qm::test::write_file(p, std::string(3000, 'z')); };
  const auto link_to = [](fs::path to) {
    return [to](const fs::path& p) { fs::create_symlink(to, p); };
  };
  struct Case {
    const char* name;
    fs::path file;
    std::function<void(const fs::path&)> plant;
    const char* error;  // what the error holds; nullptr: listed, "a" named by its handle
  };
  const Case cases[] = {
      {"Manifest.db as a FIFO", b.manifest(), fifo,
       "Cannot open Manifest.db: it is not a regular file"},
      {"sms.db as a FIFO", sms, fifo, "cannot open sms.db: it is not a regular file"},
      {"sms.db damaged", sms, text, "cannot open sms.db: damaged or unreadable"},
      {"sms.db a link to a database elsewhere", sms, link_to(outside_sms),
       "cannot open sms.db: it is a link"},
      {"ChatStorage.sqlite as a FIFO", wa, fifo,
       "cannot open ChatStorage.sqlite: it is not a regular file"},
      {"address book as a FIFO", book, fifo, nullptr},
      {"address book a link to another", book, link_to(outside_book), nullptr},
  };
  {
    auto named = list();
    ASSERT_TRUE(named) << named.error().fmt();
    EXPECT_EQ((*named)["imessage"][0]["displayName"], "Ann Lee");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::clear_chat_list_cache(*st->chat_list_cache);
    const fs::path saved = c.file.string() + ".saved";
    fs::rename(c.file, saved);
    c.plant(c.file);
    auto answered = qm::test::answered_in_time([&] { return list(); }, c.file);
    ASSERT_TRUE(answered);
    auto& r = *answered;
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().fmt();
      ASSERT_EQ((*r)["imessage"].size(), 2u);
      EXPECT_EQ((*r)["imessage"][0]["displayName"], "+15550001111");
    }
    fs::remove(c.file);
    fs::rename(saved, c.file);
  }
}

TEST_F(ChatListing, TheMacStoreIsListedAndNeverCached) {
  auto chat_db = b.dir.path() / "Library/Messages/chat.db";
  std::filesystem::create_directories(chat_db.parent_path());
  exec_sql(chat_db, std::string(kModernSms) + "INSERT INTO chat VALUES (1, 'mac', NULL, 45);" +
                        modern_msg(1, 1, "'hi'", T0));
  auto r = list_backup_chats_inner(*st, kMacMessagesRoot, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ((*r)["imessage"].size(), 1u);
  EXPECT_EQ((*r)["imessage"][0]["lastMessageId"], 1'000'000'001);
  EXPECT_TRUE((*r)["whatsapp"].empty());
  EXPECT_TRUE(st->chat_list_cache->entries.empty());
}

TEST_F(ChatListing, PendingRetryFollowsTheUsersStoreAlsoOnCachedAnswers) {
  sign_in("u1");
  auto store = upload::FailedAttachmentStore::open(*db::cache_db_path());
  ASSERT_TRUE(store);
  upload::FailedAttachment row;
  row.attachment_id = 7;
  row.message_id = 1;
  row.chat_id = "a";
  row.file_path = "/tmp/none.jpg";
  row.filename = "none.jpg";
  ASSERT_TRUE(store->scoped("u1").save_failed({row}));
  row.attachment_id = 8;
  ASSERT_TRUE(store->scoped("someone-else").save_failed({row}));

  auto pending_of = [](const Json& r, const char* chat) {
    for (const auto& c : r["imessage"])
      if (c["chatId"] == chat) return c["mediaPendingRetry"].get<std::int64_t>();
    return std::int64_t{-1};
  };
  auto first = list();
  ASSERT_TRUE(first);
  EXPECT_EQ(pending_of(*first, "a"), 1);
  EXPECT_EQ(pending_of(*first, "b"), 0);
  row.attachment_id = 9;
  ASSERT_TRUE(store->scoped("u1").save_failed({row}));
  auto cached = list();
  EXPECT_EQ(pending_of(*cached, "a"), 2);
  // The cache keeps the lister's zeros.
  for (const auto& [k, v] : st->chat_list_cache->entries)
    EXPECT_EQ(v["imessage"][0]["mediaPendingRetry"], 0);
  // Signed out: nobody's rows wait.
  {
    std::unique_lock lock(st->session->mu);
    st->session->session.reset();
  }
  EXPECT_EQ(pending_of(*list(true), "a"), 0);
}

TEST_F(ChatListing, WhatsAppChatsAreListedBesideWithTheUsersRetriesAndABrokenStoreIsNotCached) {
  sign_in("u1");
  const auto wa = b.put(whatsapp::kWaDomain, "ChatStorage.sqlite", "7c1e2b0a", "", false);
  std::filesystem::create_directories(wa.parent_path());
  exec_sql(wa, whatsapp::test::chat_storage_schema() +
                   "INSERT INTO ZWACHATSESSION (Z_PK, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME) "
                   "VALUES (1, 0, '111@s.whatsapp.net', 'Alice'), (2, 0, '222@s.whatsapp.net', "
                   "'Bob');" +
                   whatsapp::test::msg(1, std::to_string(whatsapp::test::kBase), "'hi'", 0, 0, 1));
  auto store = whatsapp::WaFailedMediaStore::open(*db::cache_db_path());
  ASSERT_TRUE(store);
  whatsapp::WaFailedMediaItem item{"m1", "111@s.whatsapp.net", "/tmp/none.jpg", "none.jpg", 0, ""};
  ASSERT_TRUE(store->scoped("u1").save_failed(item));
  item.message_id = "m-other";
  ASSERT_TRUE(store->scoped("someone-else").save_failed(item));

  auto first = list();
  ASSERT_TRUE(first) << first.error().fmt();
  const Json& chats = (*first)["whatsapp"];
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["displayName"], "Alice");
  EXPECT_EQ(chats[0]["messageCount"], 1);
  EXPECT_EQ(chats[0]["mediaPendingRetry"], 1);
  EXPECT_EQ(chats[1]["mediaPendingRetry"], 0);
  item.message_id = "m2";
  ASSERT_TRUE(store->scoped("u1").save_failed(item));
  auto cached = list();
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["whatsapp"][0]["mediaPendingRetry"], 2);
  for (const auto& [k, v] : st->chat_list_cache->entries)
    EXPECT_EQ(v["whatsapp"][0]["mediaPendingRetry"], 0);

  // A store the listing cannot read answers no WhatsApp chats and is not kept.
  state::clear_chat_list_cache(*st->chat_list_cache);
  exec_sql(wa, "DROP TABLE ZWAGROUPMEMBER");
  auto broken = list();
  ASSERT_TRUE(broken);
  EXPECT_TRUE((*broken)["whatsapp"].empty());
  EXPECT_EQ((*broken)["imessage"].size(), 2u);
  EXPECT_TRUE(st->chat_list_cache->entries.empty());
}

TEST_F(ChatListing, ANewerFullListingSupersedesTheRunningOneButNotTheNamesOnlyPass) {
  // Enough rows that the first listing is still counting when the second arrives.
  exec_sql(
      sms,
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 600000) "
      "INSERT INTO message (ROWID, guid, text, date) SELECT i, 'g' || i, 'text ' || i, i FROM n; "
      "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date "
      "FROM message "
      "WHERE ROWID >= 10; COMMIT;");
  cancel_chat_list(*st);  // nothing running: nothing happens
  logging::Capture cap;
  auto first = std::async(std::launch::async, [&] { return list(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cap.find("[PERF] list_imessage_chats step").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  auto names = std::async(std::launch::async, [&] { return list(true); });
  auto second =
      list_backup_chats_inner(*st, b.root_text(), std::nullopt, "2030-01-01T00:00:00Z", false);
  auto a = first.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(a.error().message(), "list_backup_chats: superseded");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["imessage"].size(), 2u);
  ASSERT_TRUE(names.get());
  EXPECT_EQ(st->chat_list_cache->entries.size(),
            2u);  // the second full pass and the names-only pass
}

}  // namespace
}  // namespace qm::picker
