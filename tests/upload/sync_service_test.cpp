#include "upload/sync_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "media/retry_stage.h"
#include "platform/tasks.h"
#include "support/recording_sink.h"
#include "support/sync_fixture.h"
#include "upload/token_source.h"

namespace qm::upload {
namespace {

using parse::ConversationUpload;
using parse::MessageUpload;
using platform::Json;
namespace fs = std::filesystem;

ConversationUpload conv(const std::string& chat, std::vector<std::int64_t> ids) {
  ConversationUpload c;
  c.chat_id = chat;
  c.name = "name " + chat;
  for (auto id : ids) {
    MessageUpload m;
    m.message_id = id;
    m.timestamp = "2024-01-01T00:00:00+00:00";
    c.messages.push_back(m);
  }
  return c;
}

TEST(RebuildSubset, GroupsByConversationAndSortsById) {
  std::vector<ConversationUpload> convs = {conv("a", {10, 11, 12}), conv("b", {40, 41, 42, 30})};
  const std::vector<IndexPair> pairs = {{1, 3}, {0, 2}, {1, 0}};
  auto out = rebuild_subset(convs, pairs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].chat_id, "a");
  ASSERT_EQ(out[0].messages.size(), 1u);
  EXPECT_EQ(out[0].messages[0].message_id, 12);
  EXPECT_EQ(out[1].chat_id, "b");
  EXPECT_EQ(out[1].name, "name b");
  ASSERT_EQ(out[1].messages.size(), 2u);
  EXPECT_EQ(out[1].messages[0].message_id, 30);  // (1,3) then (1,0), sorted by id
  EXPECT_EQ(out[1].messages[1].message_id, 40);
  EXPECT_TRUE(rebuild_subset(convs, {}).empty());
}

// A service whose every call fails at once (nothing listens on port 9).
struct OfflineService : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv cfg{"XDG_CONFIG_HOME", (dir / "cfg").string()};
  std::shared_ptr<test::RecordingSink> events = std::make_shared<test::RecordingSink>();
  SyncService make() {
    UploadService up(std::make_shared<platform::HttpClient>(), "http://127.0.0.1:9", nullptr);
    auto s = SyncService::create(events, up, (dir / "c.db").string(), "/backup", "u1");
    EXPECT_TRUE(s.has_value());
    return std::move(s).value();
  }
};

TEST_F(OfflineService, MessageBatchEventCountsDistinctIdsAndCapsTheList) {
  struct Case {
    std::size_t ids;
    bool listed;
  };
  for (const Case c : {Case{1000, true}, Case{1001, false}}) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(static_cast<std::int64_t>(i + 1));
    std::vector<ConversationUpload> convs = {conv("a", ids), conv("empty", {})};
    events = std::make_shared<test::RecordingSink>();
    make().report_message_batch(convs, true);
    auto p = events->payloads(kSyncMessageEvent);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["totalMessages"], c.ids);
    EXPECT_EQ(p[0]["chatCount"], 1);
    EXPECT_EQ(p[0]["forceFull"], true);
    EXPECT_EQ(p[0]["minMessageId"], 1);
    EXPECT_EQ(p[0]["maxMessageId"], c.ids);
    if (c.listed) {
      EXPECT_EQ(p[0]["messageIds"].size(), c.ids);
    } else {
      EXPECT_TRUE(p[0]["messageIds"].is_null());
    }
  }
  // The same id in two chats counts once; both chats are listed; empty input: no event.
  events = std::make_shared<test::RecordingSink>();
  SyncService s = make();
  s.report_message_batch(std::vector<ConversationUpload>{conv("a", {5, 6}), conv("b", {5})}, false);
  s.report_message_batch(std::vector<ConversationUpload>{conv("x", {})}, false);
  auto p = events->payloads(kSyncMessageEvent);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(
      p[0].dump(),
      R"({"forceFull":false,"totalMessages":2,"chatCount":2,"chatIds":["a","b"],"minMessageId":5,)"
      R"("maxMessageId":6,"messageIds":[5,6]})");
}

TEST_F(OfflineService, NetworkLostAndCancellationPoints) {
  SyncService s = make();
  AppError e = s.network_lost(3);
  EXPECT_EQ(e.kind(), error::Kind::Network);
  EXPECT_STREQ(e.code(), "net.lost");
  EXPECT_EQ(e.message(), "Network lost: 3 consecutive transport failures (iMessage)");
  EXPECT_FALSE(e.status().has_value());
  auto lost = events->payloads(kNetworkLost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].dump(),
            R"({"source":"imessage","consecutiveTransportFailures":3,"threshold":1})");

  platform::CancellationToken t;
  EXPECT_TRUE(check_cancel(t, "before upload_messages").has_value());
  t.cancel();
  auto c = check_cancel(t, "before upload_messages");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), error::Kind::Cancelled);
  EXPECT_EQ(c.error().fmt(), "cancelled: before upload_messages");
}

TEST(BuildAttachmentItems, DropsReferencesWithoutRecordOrFile) {
  ConversationUpload c = conv("chat", {7});
  c.messages[0].attachments = {{1, "image", std::nullopt, std::nullopt},
                               {2, "image", std::nullopt, std::nullopt},
                               {3, "image", std::nullopt, std::nullopt},
                               {1, "image", std::nullopt, std::nullopt}};
  AttachmentDto with_file;
  with_file.rowid = 1;
  with_file.filename = "a.jpg";
  with_file.total_bytes = 12;
  with_file.mime_type = "image/jpeg";
  with_file.latitude = 1.5;
  with_file.resolved_path = "/staging/a.jpg";
  AttachmentDto no_file;
  no_file.rowid = 3;
  no_file.filename = "c.jpg";
  auto items = build_attachment_items(std::vector<ConversationUpload>{c}, {with_file, no_file});
  ASSERT_EQ(items.size(), 2u);  // id 1 twice; 2 has no record; 3 has no file
  EXPECT_EQ(items[0].attachment_id, 1);
  EXPECT_EQ(items[0].message_id, 7);
  EXPECT_EQ(items[0].chat_id, "chat");
  EXPECT_EQ(items[0].file_path, "/staging/a.jpg");
  EXPECT_EQ(items[0].filename, "a.jpg");
  EXPECT_EQ(items[0].total_bytes, 12);
  EXPECT_EQ(items[0].latitude, 1.5);
  EXPECT_EQ(items[1], items[0]);
}

TEST_F(OfflineService, LedgerRowsKeepTheLargerResolvedCount) {
  const std::string db = (dir / "c.db").string();
  auto ledger = GuidLedger::open(db, "u1");
  ASSERT_TRUE(ledger);
  ConversationUpload c = conv("chat", {1, 2, 1});
  c.messages[0].attachments = {{11, {}, {}, {}}, {12, {}, {}, {}}};
  LedgerEntries prepared = {{1, {"g1", "backup", 1, 2, 0}}};  // 2 has no entry
  SyncService s = make().with_ledger(*ledger, prepared);
  const std::vector<ConversationUpload> convs = {c};
  s.record_ledger(convs);
  auto rows = ledger->lookup({"g1"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);  // one row for the message met twice, none for id 2
  EXPECT_EQ(rows->at("g1").attachments_resolved, 0);
  // An uploaded file and one waiting in this run's retry queue both count as resolved.
  FailedAttachment queued;
  queued.attachment_id = 12;
  queued.backup_path = "/backup";
  ASSERT_TRUE(s.failed_store().save_failed({queued}));
  s.record_finished(convs, {{"/backup", 11}, {"/another-phone", 13}});
  EXPECT_EQ(ledger->lookup({"g1"})->at("g1").attachments_resolved, 2);
  s.record_ledger(convs, nullptr);  // a later smaller count never lowers it
  EXPECT_EQ(ledger->lookup({"g1"})->at("g1").attachments_resolved, 2);
  // A message no chunk record of this service wrote gets its row at the end, also
  // with no file resolved.
  SyncService fresh = make().with_ledger(*ledger, {{5, {"g5", "backup", 5, 0, 0}}});
  const std::vector<ConversationUpload> later = {conv("chat", {5})};
  fresh.record_finished(later, {});
  ASSERT_EQ(ledger->lookup({"g5"})->size(), 1u);
  EXPECT_EQ(ledger->lookup({"g5"})->at("g5").message_id, 5);
}

// ---- Against the stand-in ----------------------------------------------------------

class SyncServiceStandin : public test::SyncFixture {
 protected:
  SyncService service_for(const std::string& user, const std::string& label) {
    auto tokens = std::make_shared<UserBoundTokenSource>(state->auth, state->session, user);
    UploadService up(state->http, api_base(), tokens, clock,
                     std::make_shared<platform::FixedJitter>(0));
    auto s = SyncService::create(events, up, cache_db(), label, user);
    EXPECT_TRUE(s.has_value());
    return std::move(s).value();
  }
  // A queued row with a real file.
  FailedAttachment queued(std::int64_t id, const std::string& label, const std::string& user_hint) {
    fs::path f = dir / ("file_" + user_hint + "_" + std::to_string(id) + ".jpg");
    std::ofstream(f) << "jpeg bytes " << id;
    FailedAttachment r;
    r.attachment_id = id;
    r.message_id = id * 10;
    r.chat_id = "chat";
    r.file_path = f.string();
    r.filename = f.filename().string();
    r.mime_type = "image/jpeg";
    r.backup_path = label;
    return r;
  }
  // An attachment record whose staged file is a small photo.
  parse::AttachmentDto photo(std::int64_t rowid) {
    fs::path f = dir / "photo.jpg";
    std::ofstream(f) << "jpeg bytes";
    parse::AttachmentDto a;
    a.rowid = rowid;
    a.filename = "photo.jpg";
    a.mime_type = "image/jpeg";
    a.resolved_path = f.string();
    return a;
  }
  std::int64_t received_media(const std::string& user, std::int64_t id) {
    Json s = stored(user);
    const Json& m = s["received"]["imessages"]["media"];
    const std::string key = std::to_string(id);
    return m.contains(key) ? m[key].get<std::int64_t>() : 0;
  }
};

TEST_F(SyncServiceStandin, DrainBacksOffOnALostConnectionAndDefersOnTheBudget) {
  const std::string user = sign_in();
  SyncService s = service_for(user, "/b1");
  ASSERT_TRUE(s.failed_store().seed_pending_batch({queued(5, "/b1", "a")}));
  service().script("imessages/media_upload", Json::array({{{"action", "drop"}, {"times", -1}}}));
  UploadedSet uploaded;
  ASSERT_TRUE(s.drain_retry_queue(uploaded, {}));
  // Passes at 0, 3, 9, 21, 45, 75 and 105 s; the next wait would end past 120 s.
  EXPECT_EQ(clock->slept(), std::chrono::seconds(105));
  std::vector<std::uint64_t> holds;
  for (const auto& p : events->payloads(kSyncRetry)) {
    EXPECT_EQ(p["phase"], "retrying_failed");
    EXPECT_EQ(p["maxAttempts"], 0);
    holds.push_back(p["holdMs"].get<std::uint64_t>());
  }
  EXPECT_EQ(holds, (std::vector<std::uint64_t>{13000, 16000, 22000, 34000, 40000, 40000, 40000}));
  auto rows = s.failed_store().load_retryable();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).retry_count, 0);  // a failed batch never counts against the file
  EXPECT_TRUE(uploaded.empty());
  auto progress = events->payloads(kSyncProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["phaseText"], "Retrying failed attachments");
  EXPECT_EQ(progress[1]["phaseText"], "Retrying 1 attachment - waiting for your connection");
}

TEST_F(SyncServiceStandin, RefusedFileIsPrunedWithItsStagedCopyOnTheThirdPass) {
  const std::string user = sign_in();
  SyncService s = service_for(user, "/b1");
  FailedAttachment row = queued(8, "/b1", "a");
  auto staged = media::stage_file(row.file_path, "im_8");
  ASSERT_TRUE(staged.has_value());
  row.file_path = *staged;
  ASSERT_TRUE(s.failed_store().seed_pending_batch({row}));
  service().admin("POST", "media-rules", Json{{"reject", {{"8", "unsupported"}}}});
  UploadedSet uploaded;
  ASSERT_TRUE(s.drain_retry_queue(uploaded, {}));
  EXPECT_EQ(received_media(user, 8), 3);
  EXPECT_EQ(*s.failed_store().pending_count(), 0);
  EXPECT_FALSE(fs::exists(*staged));
  EXPECT_EQ(clock->slept(), std::chrono::seconds(9));  // passes at 0, 3 and 9 s
}

TEST_F(SyncServiceStandin, EachRowGoesUpUnderItsOwnBackupAndOnlyForItsOwnUser) {
  const std::string ann = sign_in("ann@example.com");
  SyncService mine = service_for(ann, "/phone-a");
  // Ann's row of another backup, Ann's row of this backup, and Bob's row.
  ASSERT_TRUE(mine.failed_store().seed_pending_batch(
      {queued(5, "/phone-b", "ann"), queued(6, "/phone-a", "ann")}));
  auto bob_store = FailedAttachmentStore::open(cache_db())->scoped("bob-id");
  ASSERT_TRUE(bob_store.seed_pending_batch({queued(7, "/phone-a", "bob")}));

  UploadedSet uploaded;
  ASSERT_TRUE(mine.drain_retry_queue(uploaded, {}));
  // Each confirmed under its own backup: id 5 is the other phone's numbering.
  EXPECT_EQ(uploaded, (UploadedSet{{"/phone-a", 6}, {"/phone-b", 5}}));
  EXPECT_EQ(received_media(ann, 5), 1);
  EXPECT_EQ(received_media(ann, 6), 1);
  EXPECT_EQ(received_media(ann, 7), 0);
  EXPECT_EQ(*mine.failed_store().pending_count(), 0);
  EXPECT_EQ(*bob_store.pending_count(), 1);  // never sent with Ann's token
}

TEST_F(SyncServiceStandin, AnotherAccountSignedInMidRunGetsNothingOfTheFirst) {
  const std::string ann = sign_in("ann@example.com");
  SyncService s = service_for(ann, "/b1");
  const std::string bob = sign_in("bob@example.com");  // the session now holds Bob
  const std::vector<ConversationUpload> convs = {conv("chat", {1, 2})};
  ImSyncRange range{"2024-06-01T00:00:00+00:00", std::string("1980-01-01T00:00:00+00:00"), false};
  auto r = s.forward_sync(convs, {}, 0, false, range, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::Auth);
  EXPECT_STREQ(r.error().code(), "auth.no_session");
  EXPECT_TRUE(stored(bob)["imessages"]["chats"].empty());
  EXPECT_EQ(service().count_requests("imessages/store"), 0u);
  // No retry can bring Ann's session back: the call gives up at once.
  EXPECT_EQ(clock->slept(), std::chrono::milliseconds(0));
}

// The ledger rows of a forward pass are prepared while its store request is out and
// reach the ledger once the service has stored the messages: a pass stopped later (here
// by a lost connection in the attachments) keeps them, its file waiting in the retry
// queue counted as resolved; one whose store failed has none.
TEST_F(SyncServiceStandin, ForwardPassRecordsTheLedgerOnceTheMessagesAreStored) {
  struct Case {
    const char* name;
    const char* email;
    const char* endpoint;  // the step the service fails
    Json script;
    std::size_t ledger_rows;
  };
  const std::vector<Case> cases = {
      {"store refused", "store@example.com", "imessages/store",
       Json::array({{{"status", 400}, {"times", -1}}}), 0},
      {"attachments lost", "media@example.com", "imessages/media_upload",
       Json::array({{{"action", "drop"}, {"times", -1}}}), 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = sign_in(c.email);
    auto ledger = GuidLedger::open(cache_db(), user);
    ASSERT_TRUE(ledger);
    std::vector<ConversationUpload> convs = {conv("chat-a", {1, 2}), conv("chat-b", {3, 2})};
    convs[0].messages[0].attachments = {{11, {}, {}, {}}};
    const parse::AttachmentDto a = photo(11);
    LedgerEntries prepared;
    for (std::int64_t id : {1, 2, 3})
      prepared.add({"g" + std::to_string(id), "backup", id, id == 1 ? 1 : 0, 0});
    prepared.finish();
    SyncService s = service_for(user, "/b1").with_ledger(*ledger, prepared);
    service().script(c.endpoint, c.script);
    ImSyncRange range{"2024-06-01T00:00:00+00:00", std::string("1980-01-01T00:00:00+00:00"), false};
    auto r = s.forward_sync(convs, {a}, 0, false, range, {});
    ASSERT_FALSE(r.has_value());
    service().admin("DELETE", "script");
    auto rows = ledger->lookup({"g1", "g2", "g3"});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.ledger_rows);
    for (const auto& [guid, row] : *rows) {
      EXPECT_EQ(row.attachments_resolved, guid == "g1" ? 1 : 0) << guid;
      EXPECT_EQ(row.message_id, prepared.at(row.message_id).message_id) << guid;
    }
  }
}

// A system out of threads refuses one of the pass's helper threads (the message step's
// two event forwarders, the ledger staging, the attachment step's forwarder): the pass
// answers the refusal, without waiting on forwarders whose senders are still alive, and
// sends nothing after it.
TEST_F(SyncServiceStandin, RefusedThreadEndsThePassWithAnError) {
  struct Case {
    const char* name;
    std::size_t allowed;  // threads started before the refusal
    std::size_t stores;   // message store requests that went out
  };
  const Case cases[] = {{"progress forwarder", 0, 0},
                        {"retry forwarder", 1, 0},
                        {"ledger staging", 2, 0},
                        {"attachment forwarder", 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().reset();
    const std::string user = sign_in(std::string("t") + std::to_string(c.allowed) + "@x.org");
    auto ledger = GuidLedger::open(cache_db(), user);
    ASSERT_TRUE(ledger);
    std::vector<ConversationUpload> convs = {conv("chat-a", {1, 2})};
    convs[0].messages[0].attachments = {{11, {}, {}, {}}};
    const parse::AttachmentDto a = photo(11);
    LedgerEntries prepared;
    for (std::int64_t id : {1, 2}) prepared.add({"g" + std::to_string(id), "backup", id, 0, 0});
    prepared.finish();
    SyncService s = service_for(user, "/b1").with_ledger(*ledger, prepared);
    ImSyncRange range{"2024-06-01T00:00:00+00:00", std::string("1980-01-01T00:00:00+00:00"), false};
    auto pass = std::async(std::launch::async, [&] {
      platform::ThreadRefusalForTest refuse(c.allowed);
      return s.forward_sync(convs, {a}, 0, false, range, {});
    });
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the pass waits on a forwarder that never ends";
    auto r = pass.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), error::Kind::Internal);
    EXPECT_NE(r.error().message().find("cannot start a thread"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(service().count_requests("imessages/store"), c.stores);
    EXPECT_EQ(service().count_requests("imessages/media_upload"), 0u);
  }
}

// A pass counts its files as resolved in the ledger once they wait in its retry queue,
// before any batch goes out. A pass killed or cancelled in its attachments then leaves
// them to its own queue: no run of the other source (the Mac's for a phone message, the
// phone's for a Mac one) takes the message for one whose files never went up and sends
// its own copies of them beside the ones the service holds.
TEST_F(SyncServiceStandin, QueuedFilesCountInTheLedgerBeforeTheirBatchGoesOut) {
  const std::string user = sign_in();
  auto ledger = GuidLedger::open(cache_db(), user);
  ASSERT_TRUE(ledger);
  auto resolved = [&](const std::string& guid) {
    auto rows = ledger->lookup({guid});
    return rows && rows->count(guid) ? rows->at(guid).attachments_resolved : -1;
  };
  std::vector<ConversationUpload> convs = {conv("chat-a", {1, 2})};
  convs[0].messages[0].attachments = {{11, {}, {}, {}}};
  const parse::AttachmentDto a = photo(11);
  ImSyncRange range{"2024-06-01T00:00:00+00:00", std::string("1980-01-01T00:00:00+00:00"), false};
  for (const char* pass_kind : {"forward", "backfill"}) {
    SCOPED_TRACE(pass_kind);
    const std::string gate = std::string("batch-") + pass_kind;
    const std::string g1 = std::string(pass_kind) + "-1", g2 = std::string(pass_kind) + "-2";
    LedgerEntries prepared;
    prepared.add({g1, "backup", 1, 1, 0});
    prepared.add({g2, "backup", 2, 0, 0});
    prepared.finish();
    SyncService s = service_for(user, "/b1").with_ledger(*ledger, prepared);
    service().script("imessages/media_upload", Json::array({{{"hold", gate}}}));
    platform::CancellationToken cancel;
    auto pass = std::async(std::launch::async, [&] {
      return pass_kind == std::string("forward")
                 ? s.forward_sync(convs, {a}, 0, false, range, cancel)
                 : s.backfill_sync(convs, {a}, 0, range, cancel);
    });
    ASSERT_TRUE(test::eventually([&] {
      const Json g = service().admin("GET", "gates")["gates"];
      return g.contains(gate) && g[gate]["waiting"].get<int>() > 0;
    }));
    // What a run killed now leaves for the next one.
    EXPECT_EQ(resolved(g1), 1);
    EXPECT_EQ(resolved(g2), 0);
    cancel.cancel();
    service().admin("POST", "gates/" + gate + "/open");
    auto r = pass.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), error::Kind::Cancelled);
    EXPECT_EQ(resolved(g1), 1);
    service().admin("DELETE", "script");
  }
}

TEST_F(SyncServiceStandin, BackfillSendsNewestFirstInBatchesBelowTheCeiling) {
  struct Case {
    std::size_t messages;
    std::int64_t ceiling;
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {500, 0, {500}}, {501, 0, {500, 1}}, {501, 301, {300}}, {501, -1, {500, 1}}};
  const std::string user = sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.messages << " below " << c.ceiling);
    service().admin("DELETE", "requests");
    std::vector<std::int64_t> a_ids, b_ids;
    for (std::size_t i = 1; i <= c.messages; ++i)
      (i % 2 ? a_ids : b_ids).push_back(static_cast<std::int64_t>(i));
    const std::vector<ConversationUpload> convs = {conv("a", a_ids), conv("b", b_ids)};
    SyncService s = service_for(user, "/b1");
    ImSyncRange range{"2024-06-01T00:00:00+00:00", std::string("1980-01-01T00:00:00+00:00"), false};
    auto r = s.backfill_sync(convs, {}, c.ceiling, range, {});
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    Json reqs = service().requests("imessages/store");
    ASSERT_EQ(reqs.size(), c.batches.size());
    std::int64_t prev_min = std::numeric_limits<std::int64_t>::max();
    for (std::size_t b = 0; b < reqs.size(); ++b) {
      std::vector<std::int64_t> ids;
      for (const auto& cv : reqs[b]["json"])
        for (const auto& m : cv["messages"]) ids.push_back(m["message_id"].get<std::int64_t>());
      EXPECT_EQ(ids.size(), c.batches[b]);
      for (auto id : ids) {
        EXPECT_LT(id, prev_min);  // every batch lies below the one before it
        if (c.ceiling > 0) {
          EXPECT_LT(id, c.ceiling);
        }
      }
      prev_min = *std::min_element(ids.begin(), ids.end());
    }
    EXPECT_EQ(service().count_requests("imessages/sync_complete"), 1u);
  }
}

}  // namespace
}  // namespace qm::upload
