// The three iMessage runs end to end: generated phone backups and Mac homes, the
// service stand-in, the cache database on disk, virtual time for retries and drains.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "db/cache_db.h"
#include "db/sqlite.h"
#include "media/retry_stage.h"
#include "orchestrator/attachment_staging.h"
#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/sync_runs.h"
#include "platform/sha256.h"
#include "support/open_watch.h"
#include "support/ranges.h"
#include "support/small_fs.h"
#include "support/sync_fixture.h"
#include "upload/failed_store.h"
#include "upload/im_checkpoint_store.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_media.h"

namespace qm::orchestrator {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// The file's SHA-256 in hex; empty when it cannot be read.
std::string sha256_file(const fs::path& p) {
  auto h = platform::sha256_file_hex(p);
  return h ? *h : std::string();
}

class ImessageRuns : public test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    user = sign_in();
    refresh_profile();
  }
  void refresh_profile() {
    auto p = state->profile->get_full_profile();
    ASSERT_TRUE(p.has_value() && p->has_value());
    profile = **p;
  }
  // What a case of a table runs on: the phone backup `exp` describes (its root), or the
  // generated Mac home (HOME names it while `home` lives; no root).
  std::string case_root(const Json& exp, bool mac, std::optional<test::ScopedEnv>& home) {
    if (!mac) return exp["paths"]["root"].get<std::string>();
    home.emplace("HOME", (dir / "mac" / "home").string());
    return {};
  }
  // A fresh account on an empty service, for one case of a table (the stores of the
  // cache database are per user).
  void fresh_account(const std::string& email) {
    service().reset();
    user = sign_in(email);
    refresh_profile();
  }
  RunContext ctx() {
    RunContext c;
    c.events = events;
    c.state = state;
    c.user = bind_run_user(*state, user);
    c.profile = &profile;
    c.cancel = cancel;
    c.clock = clock;
    c.jitter = std::make_shared<platform::FixedJitter>(0);
    return c;
  }
  // Only the ranges: a loop over a member of a temporary would outlive it.
  Json ranges() { return stored(user)["imessages"]["ranges"]; }
  // message id -> how many times it arrived, over every chat.
  std::map<std::int64_t, std::int64_t> received_messages() {
    std::map<std::int64_t, std::int64_t> out;
    const Json s = stored(user);
    for (const auto& [chat, ids] : s["received"]["imessages"]["messages"].items())
      for (const auto& [id, n] : ids.items()) out[std::stoll(id)] += n.get<std::int64_t>();
    return out;
  }
  std::map<std::int64_t, std::int64_t> received_media() {
    std::map<std::int64_t, std::int64_t> out;
    const Json s = stored(user);
    for (const auto& [id, n] : s["received"]["imessages"]["media"].items())
      out[std::stoll(id)] = n.get<std::int64_t>();
    return out;
  }
  // attachment id -> sha256 of what the service keeps.
  std::map<std::int64_t, std::string> stored_media() {
    std::map<std::int64_t, std::string> out;
    const Json s = stored(user);
    for (const auto& m : s["media"]) {
      if (m["source"] != "imessages") continue;
      out[std::stoll(m["key"].get<std::string>())] = m["sha256"].get<std::string>();
    }
    return out;
  }
  // What a correct run must store: every non-phantom message, every uploadable file.
  struct Want {
    std::set<std::int64_t> messages;
    std::map<std::int64_t, std::string> media;  // id -> sha256 of the backed-up file
  };
  Want want(const Json& exp) {
    Want w;
    const fs::path root = exp["paths"]["root"].get<std::string>();
    for (const auto& m : exp["messages"])
      if (!m["upload"]["phantom"].get<bool>()) w.messages.insert(m["id"].get<std::int64_t>());
    for (const auto& a : exp["attachments"]) {
      if (a["outcome"] != "uploadable") continue;
      // A phone backup names its files by id; a Mac home keeps them at their paths.
      const fs::path file = a["file_id"].is_string()
                                ? root / a["file_id"].get<std::string>().substr(0, 2) /
                                      a["file_id"].get<std::string>()
                                : root / a["relative_path"].get<std::string>();
      w.media[a["id"].get<std::int64_t>()] = sha256_file(file);
    }
    return w;
  }
  std::set<std::int64_t> keys(const std::map<std::int64_t, std::int64_t>& m) {
    std::set<std::int64_t> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
  }
  // A forward run whose stores the service keeps but never answers: it fails with every
  // message held and none of their files.
  void run_with_unanswered_stores(const std::string& root, const Want& w) {
    service().script("imessages/store",
                     Json::array({{{"action", "drop"}, {"process", true}, {"times", -1}}}));
    ASSERT_FALSE(run_imessage(ctx(), root).has_value());
    service().admin("DELETE", "script");
    EXPECT_EQ(keys(received_messages()), w.messages);
    EXPECT_TRUE(stored_media().empty());
  }

  // Runs SQL on the generated Mac home's chat.db (messages arriving on the Mac).
  void exec_chat_db(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "mac" / "home" / "Library/Messages/chat.db").c_str(), &db),
              SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  std::string user;
  auth::UserProfileResponse profile;
  platform::CancellationToken cancel;
};

TEST_F(ImessageRuns, FirstForwardRunStoresEverythingOnceAndTheSecondSendsNothing) {
  const Json exp = generate(dir / "gen", "--seed 31 --messages 150 --attachments 12");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  ASSERT_FALSE(w.media.empty());

  auto first = run_imessage(ctx(), root);
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  EXPECT_EQ(keys(received_messages()), w.messages);
  for (const auto& [id, n] : received_messages()) EXPECT_EQ(n, 1) << "message " << id;
  EXPECT_EQ(stored_media(), w.media);
  for (const auto& [id, n] : received_media()) EXPECT_EQ(n, 1) << "attachment " << id;
  EXPECT_EQ(first->media_uploaded, w.media.size());
  EXPECT_EQ(first->media_pending_retry, 0u);
  EXPECT_EQ(first->chats_synced, exp["conversations"].size());
  EXPECT_TRUE(first->oldest_message_at.has_value());
  auto last = events->payloads("sync-progress").back();
  EXPECT_EQ(last["phase"], "complete");
  EXPECT_EQ(last["phaseText"], "Sync complete!");
  // The run's window is closed for every chat it sent.
  for (const auto& r : ranges()) EXPECT_EQ(r["status"], "complete") << r.dump();
  EXPECT_FALSE(fs::exists(*attachments_staging_dir()));
  EXPECT_FALSE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));

  refresh_profile();
  const std::size_t stores_before = service().count_requests("imessages/store");
  auto second = run_imessage(ctx(), root);
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  EXPECT_EQ(second->messages_new, 0u);
  EXPECT_EQ(second->media_uploaded, 0u);
  for (const auto& [id, n] : received_messages()) EXPECT_EQ(n, 1) << "message " << id;
  for (const auto& [id, n] : received_media()) EXPECT_EQ(n, 1) << "attachment " << id;
  const Json stores = service().requests("imessages/store");
  ASSERT_GE(stores.size(), stores_before);
  for (std::size_t i = stores_before; i < stores.size(); ++i)
    for (const auto& c : stores[i]["json"]) EXPECT_TRUE(c["messages"].empty());
}

TEST_F(ImessageRuns, DroppedConnectionEndsTheRunAndTheNextRunCompletesIt) {
  const Json exp = generate(dir / "gen", "--seed 32 --messages 80 --attachments 6");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  // Every attempt of the media upload loses its connection.
  service().script("imessages/media_upload", Json::array({{{"action", "drop"}, {"times", -1}}}));
  RunContext c = ctx();
  c.tally = std::make_shared<upload::RunTally>();
  auto first = run_imessage(c, root);
  ASSERT_FALSE(first.has_value());
  EXPECT_STREQ(first.error().code(), "net.lost");
  // What the failed run counts as reached is what the service stored: every message, no
  // file.
  EXPECT_EQ(c.tally->messages(), received_messages().size());
  EXPECT_EQ(c.tally->media(), 0u);
  EXPECT_EQ(first.error().message(), "Network lost: 1 consecutive transport failures (iMessage)");
  auto lost = events->payloads("network-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["threshold"], 1);
  EXPECT_TRUE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));  // stays set
  EXPECT_EQ(keys(received_messages()), w.messages);  // the messages went up first
  EXPECT_TRUE(stored_media().empty());
  auto queued =
      upload::FailedAttachmentStore::open(cache_db())->scoped(user).count_pending_or_failed();
  EXPECT_EQ(static_cast<std::size_t>(*queued), w.media.size());

  service().admin("DELETE", "script");
  refresh_profile();
  RunContext again = ctx();
  again.tally = std::make_shared<upload::RunTally>();
  auto second = run_imessage(again, root);
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  EXPECT_EQ(stored_media(), w.media);  // every file once
  EXPECT_EQ(again.tally->media(), w.media.size());
  EXPECT_EQ(keys(received_messages()), w.messages);
  EXPECT_EQ(second->media_pending_retry, 0u);
  EXPECT_EQ(
      *upload::FailedAttachmentStore::open(cache_db())->scoped(user).count_pending_or_failed(), 0);
  EXPECT_FALSE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));
}

TEST_F(ImessageRuns, RefusedFileIsRetriedAndPrunedAtThreeWithItsStagedCopy) {
  const Json exp = generate(dir / "gen", "--seed 33 --messages 60 --attachments 4");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  const std::int64_t refused = w.media.begin()->first;
  service().admin("POST", "media-rules",
                  Json{{"reject", {{std::to_string(refused), "unsupported file"}}}});
  auto r = run_imessage(ctx(), root);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(received_media()[refused], 3);  // the upload, then two drain passes
  EXPECT_EQ(stored_media().count(refused), 0u);
  EXPECT_EQ(stored_media().size(), w.media.size() - 1);
  EXPECT_EQ(r->media_pending_retry, 0u);
  auto dir_ = media::retry_media_dir();
  ASSERT_TRUE(dir_.has_value());
  EXPECT_TRUE(fs::is_empty(*dir_));
}

// A run that stores its messages but never hears the answer leaves them on the service
// without their files or ledger rows; only its resync mark gets the files sent, by a run
// that re-sends the whole window. A run of one chat or of a date window in between re-sends
// only that, and keeps the mark for the run that re-sends everything.
TEST_F(ImessageRuns, FilesOfAnUnansweredStoreGoUpAfterARunOfSomeChatsOrAWindow) {
  const Json exp = generate(dir / "gen", "--seed 36 --messages 60 --attachments 6");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  ASSERT_GT(w.media.size(), 1u);
  auto mark = [&] { return *upload::ImCheckpointStore::open(cache_db())->read_forward_run(user); };
  for (const bool by_window : {false, true}) {
    SCOPED_TRACE(by_window ? "a date window" : "one chat");
    service().reset();
    user = sign_in();
    refresh_profile();
    // Of the account just signed in: a run keeps the account it started with.
    RunContext between = ctx();
    if (by_window)
      between.window_end = platform::UtcTime(std::chrono::seconds(exp["messages"][3]["date"]));
    else
      between.chat_ids = std::vector<std::string>{exp["messages"][0]["conversation"]};
    run_with_unanswered_stores(root, w);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(mark());

    refresh_profile();
    auto partial = run_imessage(between, root);
    ASSERT_TRUE(partial.has_value()) << partial.error().fmt();
    EXPECT_TRUE(mark());
    refresh_profile();
    auto all = run_imessage(ctx(), root);
    ASSERT_TRUE(all.has_value()) << all.error().fmt();
    EXPECT_EQ(stored_media(), w.media);
    EXPECT_FALSE(mark());
  }
}

// The resync mark belongs to the account whose run was cut off: another account's whole
// run on the same machine in between neither takes it nor clears it, so the first
// account's next run still re-sends its window and its files go up.
TEST_F(ImessageRuns, AnotherAccountsRunLeavesTheResyncMarkOfAnUnansweredStore) {
  const Json exp = generate(dir / "gen", "--seed 37 --messages 60 --attachments 6");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  ASSERT_GT(w.media.size(), 1u);
  auto mark = [&](const std::string& id) {
    return *upload::ImCheckpointStore::open(cache_db())->read_forward_run(id);
  };
  const std::string ann = user;
  run_with_unanswered_stores(root, w);
  if (HasFatalFailure()) return;

  const std::string bob = sign_in("bob@example.com");
  user = bob;
  refresh_profile();
  auto bobs = run_imessage(ctx(), root);
  ASSERT_TRUE(bobs.has_value()) << bobs.error().fmt();
  EXPECT_EQ(stored_media(), w.media);
  EXPECT_FALSE(mark(bob));
  EXPECT_TRUE(mark(ann));

  {
    auto s = state->auth->login("ann@example.com", "pw-1");
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    if (!s->user_id) s->user_id = ann;
    std::unique_lock lock(state->session->mu);
    state->session->session = *s;
  }
  user = ann;
  refresh_profile();
  auto anns = run_imessage(ctx(), root);
  ASSERT_TRUE(anns.has_value()) << anns.error().fmt();
  EXPECT_EQ(stored_media(), w.media);
  EXPECT_FALSE(mark(ann));
}

TEST_F(ImessageRuns, CancelledRunsKeepTheirFlagAndLeaveNothingHalfDone) {
  const Json exp = generate(dir / "gen", "--seed 34 --messages 40 --attachments 3");
  const std::string root = exp["paths"]["root"].get<std::string>();
  cancel.cancel();
  auto r = run_imessage(ctx(), root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt(), "cancelled: iMessage: before parse");
  EXPECT_TRUE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));
  EXPECT_EQ(service().count_requests("imessages/store"), 0u);
  auto b = run_imessage_backfill_inner(ctx(), root);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().fmt(), "cancelled: iMessage backfill: before parse");

  // A resumed run sends the whole window; the service keeps one copy of each message.
  cancel = platform::CancellationToken();
  auto again = run_imessage(ctx(), root);
  ASSERT_TRUE(again.has_value()) << again.error().fmt();
  EXPECT_EQ(keys(received_messages()), want(exp).messages);
  EXPECT_FALSE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));
}

// The backup's attachment files swapped for links to a file of this computer after
// the run found them, at the moment staging starts copying: staging opens each through
// the check, so nothing the links name goes up; the messages all do.
TEST_F(ImessageRuns, AFileSwappedForALinkBeforeStagingNeverGoesUp) {
  const Json exp = generate(dir / "gen", "--seed 41 --messages 40 --attachments 8");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const fs::path outside = dir / "private.jpg";
  test::write_file(outside, "a file of this computer that is not in the backup");
  const auto staging = *attachments_staging_dir();
  fs::create_directories(staging);
  int swapped = 0;
  test::OpenWatch watch({staging}, [&] {
    for (const auto& a : exp["attachments"]) {
      if (!a["file_id"].is_string()) continue;
      const std::string id = a["file_id"].get<std::string>();
      const fs::path blob = fs::path(root) / id.substr(0, 2) / id;
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(blob, ec))) continue;
      fs::remove(blob, ec);
      fs::create_symlink(outside, blob, ec);
      swapped += ec ? 0 : 1;
    }
  });
  if (!watch.available()) GTEST_SKIP() << "fanotify permission events are not available";
  auto r = run_imessage(ctx(), root);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  ASSERT_GT(swapped, 0);
  const std::string theirs = sha256_file(outside);
  for (const auto& [id, hash] : stored_media()) EXPECT_NE(hash, theirs) << "attachment " << id;
  // Copies already under way when the files were swapped had opened the real ones.
  EXPECT_LT(stored_media().size(), want(exp).media.size());
  EXPECT_EQ(keys(received_messages()), want(exp).messages);
}

// A killed run leaves its staged copies behind; a sync's start removes them, except the
// files a retry row (of any account) still names, and the folder once it is empty.
TEST_F(ImessageRuns, AStartSweepsWhatAKilledRunLeftButKeepsFilesARetryRowNames) {
  const fs::path staging = *attachments_staging_dir();
  for (const char* name : {"1_a.jpg", "2_b.jpg", "sub/3_c.jpg", "keep/4_d.jpg"})
    test::write_file(staging / name, "copy of a photo");
  auto store = upload::FailedAttachmentStore::open(cache_db());
  ASSERT_TRUE(store.has_value());
  const auto row = [&](std::int64_t id, const fs::path& file) {
    upload::FailedAttachment a;
    a.attachment_id = id;
    a.message_id = id;
    a.chat_id = "chat";
    a.file_path = file.string();
    a.filename = file.filename().string();
    a.backup_path = "/backup";
    return a;
  };
  auto other = store->scoped("someone-else");
  ASSERT_TRUE(other.save_failed({row(2, staging / "2_b.jpg"), row(4, staging / "keep/4_d.jpg")}));

  sweep_staging_leftovers();
  EXPECT_FALSE(fs::exists(staging / "1_a.jpg"));
  EXPECT_FALSE(fs::exists(staging / "sub"));
  EXPECT_TRUE(fs::exists(staging / "2_b.jpg"));
  EXPECT_TRUE(fs::exists(staging / "keep/4_d.jpg"));

  ASSERT_TRUE(other.remove_succeeded({{"/backup", 2}, {"/backup", 4}}));
  sweep_staging_leftovers();
  EXPECT_FALSE(fs::exists(staging));
}

// The WhatsApp staging folder holds one folder per run: a killed run's goes, a file a
// WhatsApp retry row names stays with the folders that hold it.
TEST_F(ImessageRuns, AStartSweepsWhatAKilledWhatsAppRunLeft) {
  const fs::path staging = *whatsapp::wa_parser::wa_media_staging_dir();
  test::write_file(staging / "run-aaaaaa" / "7" / "IMG-1.jpg", "copy of a photo");
  test::write_file(staging / "run-bbbbbb" / "8" / "IMG-2.jpg", "copy of a photo");
  auto store = whatsapp::WaFailedMediaStore::open(cache_db());
  ASSERT_TRUE(store.has_value());
  whatsapp::WaFailedMediaItem item;
  item.message_id = "8";
  item.chat_jid = "1@s.whatsapp.net";
  item.file_path = (staging / "run-bbbbbb" / "8" / "IMG-2.jpg").string();
  item.filename = "IMG-2.jpg";
  ASSERT_TRUE(store->scoped("someone-else").save_failed(item));

  sweep_staging_leftovers();
  EXPECT_FALSE(fs::exists(staging / "run-aaaaaa"));
  EXPECT_TRUE(fs::exists(staging / "run-bbbbbb" / "8" / "IMG-2.jpg"));
}

// The history is listed, or a sync starts, while a sync runs in this program or in
// another one of the user's: the sweep must leave the running sync's staged files alone,
// or the sync finds them gone and drops them unsent. Another program's run holds the lock
// file beside the staging folders through an open file of its own (here: one opened
// apart, which the lock tells apart just as it does another process's).
TEST_F(ImessageRuns, ASweepWhileASyncHoldsTheStagingFoldersRemovesNothing) {
  const fs::path staging = *attachments_staging_dir();
  for (const bool other_program : {false, true}) {
    SCOPED_TRACE(other_program ? "another program's sync" : "this program's sync");
    test::write_file(staging / "1_a.jpg", "copy of a photo");
    {
      std::optional<StagingHold> held;
      int other = -1;
      if (other_program) {
        other = ::open((staging.parent_path() / "staging.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::flock(other, LOCK_SH), 0);
      } else {
        held.emplace(hold_staging());
      }
      sweep_staging_leftovers_unless_syncing();
      EXPECT_TRUE(fs::exists(staging / "1_a.jpg")) << "a running sync's staged file was swept";
      if (other >= 0) ::close(other);
    }
    sweep_staging_leftovers_unless_syncing();
    EXPECT_FALSE(fs::exists(staging / "1_a.jpg")) << "a leftover stays once no sync runs";
  }
}

TEST_F(ImessageRuns, CancelledAfterTheMessagesWentUpTheNextRunSendsTheFilesOnce) {
  const Json exp = generate(dir / "gen", "--seed 38 --messages 80 --attachments 6");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  RunContext c = ctx();
  // "sync-message-event" goes out once every message is stored.
  c.events = std::make_shared<test::CancelWhen>("sync-message-event", cancel);
  auto first = run_imessage(c, root);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().fmt(), "cancelled: before upload_attachments");
  EXPECT_EQ(keys(received_messages()), w.messages);
  EXPECT_TRUE(stored_media().empty());
  EXPECT_TRUE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));
  EXPECT_EQ(
      *upload::FailedAttachmentStore::open(cache_db())->scoped(user).count_pending_or_failed(), 0);
  EXPECT_FALSE(fs::exists(*attachments_staging_dir()));  // nothing waits for a retry

  cancel = platform::CancellationToken();
  refresh_profile();
  auto second = run_imessage(ctx(), root);
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  // The ledger holds the stored messages; only those that still owe files go again.
  EXPECT_EQ(stored_media(), w.media);
  for (const auto& [id, n] : received_media()) EXPECT_EQ(n, 1) << "attachment " << id;
  EXPECT_EQ(keys(received_messages()), w.messages);
  std::set<std::int64_t> with_files;
  for (const auto& m : exp["messages"])
    for (const auto& a : m["attachment_ids"])
      if (w.media.count(a.get<std::int64_t>())) with_files.insert(m["id"].get<std::int64_t>());
  for (const auto& [id, n] : received_messages())
    EXPECT_EQ(n, with_files.count(id) ? 2 : 1) << "message " << id;
  EXPECT_FALSE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));
  // The chats the stopped run had sent in full get nothing new now, yet their window
  // is closed too: none stays open.
  ASSERT_FALSE(ranges().empty());
  for (const auto& r : ranges()) EXPECT_EQ(r["status"], "complete") << r.dump();
}

// Where a run is stopped, and how the test gets there without a sleep: the first write
// into the staging folder (held in the kernel until the token is cancelled), the first
// prepared image, a request held at the stand-in until the token is cancelled, or the
// drain's announcement of its wait.
enum class Stop { Staging, Processing, StoreHeld, MediaHeld, DrainWait };

struct CancelCase {
  const char* name;
  bool mac;  // the Mac Messages run instead of the phone backup's forward run
  Stop stop;
  const char* error;
  bool messages_stored;  // the service holds every message after the cancelled run
};

TEST_F(ImessageRuns, CancelledAtEachPointTheNextRunSendsTheRestOnce) {
  const CancelCase cases[] = {
      {"phone staging", false, Stop::Staging, "cancelled: iMessage: while staging attachments",
       false},
      {"phone image processing", false, Stop::Processing, "cancelled: image processing", false},
      {"phone message store", false, Stop::StoreHeld, "cancelled: before upload_attachments", true},
      {"phone media upload", false, Stop::MediaHeld, "cancelled: before retry_failed", true},
      {"phone drain wait", false, Stop::DrainWait, "cancelled: forward retry backoff", true},
      {"Mac staging", true, Stop::Staging, "cancelled: iMessage: while staging attachments", false},
      {"Mac media upload", true, Stop::MediaHeld, "cancelled: before retry_failed", true},
  };
  const Json phone = generate(dir / "phone", "--seed 51 --messages 90 --attachments 10");
  const Json mac =
      generate(dir / "mac", "--kind mac-home --seed 52 --messages 90 --attachments 10");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account("case" + std::to_string(&c - cases) + "@example.com");
    std::optional<test::ScopedEnv> home;
    const Json& exp = c.mac ? mac : phone;
    const std::string root = case_root(exp, c.mac, home);
    const Want w = want(exp);
    ASSERT_GE(w.media.size(), 3u);
    auto run = [&](RunContext rc) { return c.mac ? run_mac_messages(rc) : run_imessage(rc, root); };

    cancel = platform::CancellationToken();
    RunContext rc = ctx();
    const std::int64_t refused = w.media.begin()->first;  // the drain case's refused file
    std::optional<test::OpenWatch> watch;
    std::string gate;
    switch (c.stop) {
      case Stop::Staging: {
        const auto staging = *attachments_staging_dir();
        std::filesystem::create_directories(staging);
        watch.emplace(std::vector<std::filesystem::path>{staging}, [t = cancel] { t.cancel(); });
        if (!watch->available()) GTEST_SKIP() << "fanotify permission events are not available";
        break;
      }
      case Stop::Processing:
        rc.events = std::make_shared<test::CancelWhen>(
            [](std::string_view e, const nlohmann::ordered_json& p) {
              return e == "sync-progress" && p["phase"] == "processing_images" &&
                     p["done"].get<std::uint64_t>() >= 1;
            },
            cancel);
        break;
      case Stop::StoreHeld:
        gate = "store";
        service().script("imessages/store", Json::array({{{"hold", gate}}}));
        break;
      case Stop::MediaHeld:
        gate = "media";
        service().script("imessages/media_upload", Json::array({{{"hold", gate}}}));
        break;
      case Stop::DrainWait:
        // One file is refused; the drain retries it at once, then announces its wait.
        service().admin("POST", "media-rules",
                        Json{{"reject", {{std::to_string(refused), "unsupported file"}}}});
        rc.events = std::make_shared<test::CancelWhen>(
            [](std::string_view e, const nlohmann::ordered_json& p) {
              return e == "sync-progress" && p["phase"] == "retrying_failed" &&
                     p["total"].get<std::uint64_t>() > 0;
            },
            cancel);
        break;
    }
    auto pending = std::async(std::launch::async, run, rc);
    if (!gate.empty()) {
      const std::string endpoint =
          c.stop == Stop::StoreHeld ? "imessages/store" : "imessages/media_upload";
      ASSERT_TRUE(service().wait_for_requests(endpoint, 1, std::chrono::seconds(60)));
      cancel.cancel();
      service().admin("POST", "gates/" + gate + "/open");
    }
    auto first = pending.get();
    watch.reset();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind(), error::Kind::Cancelled);
    EXPECT_EQ(first.error().fmt(), c.error);

    // What stays for the next run.
    // The phone run's resume flag stays set; the Mac run keeps no such flag.
    EXPECT_EQ(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user), !c.mac);
    EXPECT_EQ(*open_guid_ledger_for(user)->mac_cursor(), 0)
        << "the Mac cursor moves only on success";
    const auto after_first = received_messages();
    if (c.messages_stored) {
      EXPECT_EQ(keys(after_first), w.messages);
    } else {
      EXPECT_EQ(service().count_requests("imessages/store"), 0u);
      EXPECT_EQ(service().count_requests("imessages/media_upload"), 0u);
    }
    const auto queued =
        *upload::FailedAttachmentStore::open(cache_db())->scoped(user).count_pending_or_failed();
    if (c.stop == Stop::DrainWait) {
      EXPECT_EQ(queued, 1);
    }
    if (c.stop == Stop::Staging || c.stop == Stop::Processing || c.stop == Stop::StoreHeld) {
      EXPECT_EQ(queued, 0);
    }
    // Files that wait for a retry keep the staging folder their rows point into.
    if (queued > 0) {
      EXPECT_TRUE(std::filesystem::exists(*attachments_staging_dir()));
    }
    const auto media_first = received_media();

    // The next run completes the work: every message and file stored, none lost.
    service().admin("DELETE", "script");
    service().admin("POST", "media-rules", Json::object());
    cancel = platform::CancellationToken();
    refresh_profile();
    auto second = run(ctx());
    ASSERT_TRUE(second.has_value()) << second.error().fmt();
    EXPECT_EQ(keys(received_messages()), w.messages);
    EXPECT_EQ(stored_media(), w.media);
    EXPECT_EQ(second->media_pending_retry, 0u);
    EXPECT_FALSE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));
    EXPECT_FALSE(std::filesystem::exists(*attachments_staging_dir()));
    if (c.mac) {
      EXPECT_GT(*open_guid_ledger_for(user)->mac_cursor(), 0);
    }
    // The next run sends each file at most once. (A file the service confirmed before the
    // cancellation may go once more: the run did not finish, so its messages still owe
    // their files; the service keeps one copy.)
    for (const auto& [id, n] : received_media()) {
      const auto before = media_first.count(id) ? media_first.at(id) : 0;
      EXPECT_LE(n, before + 1) << "attachment " << id;
    }
    for (const auto& [id, n] : received_messages()) EXPECT_LE(n, 2) << "message " << id;
  }
}

// The service may keep cursor times as naive local clock readings. The Mac run reads
// both readings and takes the safe one, so a message newer than what the service holds
// but older than the naive reading taken as UTC still goes up.
TEST_F(ImessageRuns, MacRunReadsNaiveServiceTimesAsLocalAndStillSendsTheOlderMessage) {
  test::ScopedEnv tz("TZ", "JST-9");  // nine hours ahead of UTC, no daylight saving
  tzset();
  service().config(Json{{"im_cursor_wall_clock", true}});
  generate(dir / "mac", "--kind mac-home --seed 53 --messages 60 --attachments 0");
  test::ScopedEnv home("HOME", (dir / "mac" / "home").string());
  // A first run stores the messages and is cancelled before it closes its windows, so
  // the service keeps in-progress ranges whose covered times are the naive readings.
  RunContext cancelled = ctx();
  cancelled.events = std::make_shared<test::CancelWhen>("sync-message-event", cancel);
  auto first = run_mac_messages(cancelled);
  ASSERT_FALSE(first.has_value());
  const auto after_first = received_messages();
  ASSERT_FALSE(after_first.empty());
  bool naive = false;
  for (const auto& r : ranges()) {
    EXPECT_EQ(r["status"], "in_progress") << r.dump();
    if (r["coveredThrough"].is_string() &&
        r["coveredThrough"].get<std::string>().ends_with("+00:00"))
      naive = true;
  }
  ASSERT_TRUE(naive) << ranges().dump();

  // One hour after the newest message of a chat: later than the truth, earlier than the
  // naive reading taken as UTC (nine hours late).
  exec_chat_db(
      "CREATE TEMP TABLE pick AS SELECT j.chat_id AS chat, MAX(m.date) AS newest, m.handle_id AS "
      "handle FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
      "GROUP BY j.chat_id ORDER BY j.chat_id LIMIT 1;"
      "INSERT INTO message (guid, text, date, is_from_me, handle_id) "
      "SELECT 'SKEWED-GUID-1', 'an hour later', newest + 3600000000000, 1, handle FROM pick;"
      "INSERT INTO chat_message_join (chat_id, message_id) "
      "SELECT chat, (SELECT MAX(ROWID) FROM message) FROM pick;");
  ASSERT_FALSE(HasFailure());
  cancel = platform::CancellationToken();
  refresh_profile();
  auto second = run_mac_messages(ctx());
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  const auto after_second = received_messages();
  std::set<std::int64_t> fresh;
  for (const auto& [id, n] : after_second)
    if (!after_first.count(id)) fresh.insert(id);
  EXPECT_EQ(fresh.size(), 1u) << "the message inside the skew went up";
  for (const auto& [id, n] : after_first) EXPECT_EQ(after_second.at(id), n) << "message " << id;
}

TEST_F(ImessageRuns, BackfillSendsTheOlderHalfNewestFirstAndCompletesTheSource) {
  const Json exp = generate(dir / "gen", "--seed 35 --messages 120 --attachments 8");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  std::vector<const Json*> msgs;
  for (const auto& m : exp["messages"])
    if (!m["upload"]["phantom"].get<bool>()) msgs.push_back(&m);
  const Json& middle = *msgs[msgs.size() / 2];
  RunContext newer = ctx();
  newer.window_start = platform::parse_rfc3339(middle["date_utc"].get<std::string>()).value();
  ASSERT_TRUE(run_imessage(newer, root).has_value());
  const std::set<std::int64_t> sent_first = keys(received_messages());
  ASSERT_FALSE(sent_first.empty());
  ASSERT_LT(sent_first.size(), w.messages.size());

  refresh_profile();
  service().admin("DELETE", "requests");
  auto b = run_imessage_backfill_inner(ctx(), root);
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  EXPECT_EQ(keys(received_messages()), w.messages);
  for (const auto& [id, n] : received_messages()) EXPECT_EQ(n, 1) << "message " << id;
  EXPECT_EQ(stored_media(), w.media);
  // The older messages went up newest first, none of the newer half again.
  std::vector<std::int64_t> order;
  for (const auto& r : service().requests("imessages/store"))
    for (const auto& c : r["json"])
      for (const auto& m : c["messages"]) order.push_back(m["message_id"].get<std::int64_t>());
  ASSERT_FALSE(order.empty());
  EXPECT_LT(order.back(), *sent_first.begin());
  EXPECT_EQ(service().count_requests("imessages/sync_complete"),
            2u);  // false at the start, true at the end
  Json last = service().requests("imessages/sync_complete").back();
  EXPECT_EQ(last["json"]["is_complete"], true);
  bool backfill_window_closed = false;
  for (const auto& r : ranges())
    if (r["targetFrom"] == "1980-01-01T00:00:00+00:00" && r["status"] == "complete")
      backfill_window_closed = true;
  EXPECT_TRUE(backfill_window_closed);
  EXPECT_EQ(events->payloads("sync-progress").back()["phaseText"],
            "iMessage historical sync complete!");
}

// A damaged sms.db (a leaf page of the message table unreadable): the read stops there.
// The forward run and the backfill send what they read, and then tell the person the
// store is damaged: no window of theirs is closed, no chat and no history marked
// complete, the resync mark kept; the messages never read are still to send.
TEST_F(ImessageRuns, ADamagedSmsDbSendsWhatWasReadAndClosesNothing) {
  const Json exp = generate(dir / "gen", "--seed 39 --messages 1500 --chats 6 --attachments 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  ASSERT_TRUE(test::damage_leaf_page(exp["paths"]["sms_db"].get<std::string>(), "message"));
  const Want w = want(exp);
  for (const bool backfill : {false, true}) {
    SCOPED_TRACE(backfill ? "backfill" : "forward run");
    service().reset();
    user = sign_in();
    refresh_profile();
    auto r = backfill ? run_imessage_backfill_inner(ctx(), root) : run_imessage(ctx(), root);
    ASSERT_FALSE(r.has_value()) << "a damaged store ends as a success";
    EXPECT_NE(r.error().message().find("sms.db is damaged"), std::string::npos) << r.error().fmt();
    const std::size_t sent = received_messages().size();
    EXPECT_GT(sent, 0u) << "what was read is sent";
    EXPECT_LT(sent, w.messages.size());
    ASSERT_FALSE(ranges().empty());
    for (const auto& range : ranges()) EXPECT_EQ(range["status"], "in_progress") << range.dump();
    const Json st = stored(user);
    for (const auto& [chat, c] : st["imessages"]["chats"].items())
      EXPECT_FALSE(c["sync_complete"].get<bool>()) << chat;
    EXPECT_EQ(service().count_requests("imessages/chats/sync-complete"), 0u);
    for (const auto& post : service().requests("imessages/sync_complete"))
      EXPECT_EQ(post["json"]["is_complete"], false);
    if (!backfill) {
      EXPECT_TRUE(*upload::ImCheckpointStore::open(cache_db())->read_forward_run(user));
    }
  }
}

// A message the service refuses as too large even alone (413) is left out: every other
// message is stored once, every other chat's window is closed and the chat completed,
// while that message's chat stays open for it. The next run leaves it out again and
// sends nothing twice.
TEST_F(ImessageRuns, AMessageTooLargeForTheServiceIsLeftOutAndItsChatStaysOpen) {
  const Json exp = generate(dir / "gen", "--seed 41 --messages 60 --chats 4 --attachments 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const Want w = want(exp);
  std::map<std::string, int> per_chat;
  for (const auto& m : exp["messages"])
    if (w.messages.count(m["id"].get<std::int64_t>())) ++per_chat[m["conversation"]];
  std::int64_t big = 0;
  std::string big_chat;
  for (const auto& m : exp["messages"]) {
    if (m["text_source"] != "text" || !w.messages.count(m["id"].get<std::int64_t>()) ||
        per_chat[m["conversation"]] < 3)
      continue;
    big = m["id"].get<std::int64_t>();
    big_chat = m["conversation"].get<std::string>();
    break;
  }
  ASSERT_NE(big, 0);
  {
    auto db = db::Database::open(exp["paths"]["sms_db"].get<std::string>(), db::OpenOptions{});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("UPDATE message SET text = '" + std::string(30000, 'z') +
                         "' WHERE ROWID = " + std::to_string(big)));
  }
  service().config(Json{{"max_body_bytes", 20000}});
  std::set<std::int64_t> rest = w.messages;
  rest.erase(big);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto r = run_imessage(ctx(), root);
    ASSERT_TRUE(r.has_value()) << r.error().fmt();
    const auto got = received_messages();
    EXPECT_EQ(keys(got), rest);
    for (const auto& [id, n] : got) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(r->messages_new, run == 1 ? rest.size() : 0u);
    std::size_t closed = 0;
    for (const auto& range : ranges()) {
      if (range["chatRef"] == big_chat) {
        EXPECT_EQ(range["status"], "in_progress");
      } else {
        EXPECT_EQ(range["status"], "complete") << range.dump();
        ++closed;
      }
    }
    EXPECT_EQ(closed, per_chat.size() - 1);
    const Json st = stored(user);
    for (const auto& [chat, c] : st["imessages"]["chats"].items())
      EXPECT_EQ(c["sync_complete"].get<bool>(), chat != big_chat) << chat;
  }
}

// A file too large for the room the staging folder has (a file system of 4 MiB here, the
// file 8 MiB) is set aside: the run sends the rest, counts the file as not staged and
// leaves the chat of its message open (no complete window over it, the chat not marked
// complete). A later run with room sends the file.
TEST_F(ImessageRuns, AFileTooLargeForTheStagingRoomWaitsWithItsChatOpenForALaterRun) {
  const auto small = test::small_fs("size=4m");
  if (!small) return;
  struct Case {
    const char* name;
    bool mac;       // the Mac's store, else a phone backup
    bool backfill;  // the first run is the phone backup's backfill
  };
  const Case cases[] = {
      {"forward run", false, false}, {"backfill run", false, true}, {"Mac run", true, false}};
  const Json phone = generate(dir / "phone", "--seed 57 --messages 80 --chats 4 --attachments 8");
  const Json mac =
      generate(dir / "mac", "--kind mac-home --seed 58 --messages 80 --chats 4 --attachments 8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_account("room" + std::to_string(&c - cases) + "@example.com");
    std::optional<test::ScopedEnv> home;
    const Json& exp = c.mac ? mac : phone;
    const std::string root = case_root(exp, c.mac, home);
    const fs::path files_root = exp["paths"]["root"].get<std::string>();
    // The first file that goes up becomes 8 MiB, its first bytes kept.
    std::int64_t big = 0;
    for (const auto& a : exp["attachments"]) {
      if (a["outcome"] != "uploadable") continue;
      big = a["id"].get<std::int64_t>();
      const fs::path file = a["file_id"].is_string()
                                ? files_root / a["file_id"].get<std::string>().substr(0, 2) /
                                      a["file_id"].get<std::string>()
                                : files_root / a["relative_path"].get<std::string>();
      fs::resize_file(file, 8 << 20);
      break;
    }
    ASSERT_NE(big, 0);
    std::string chat;
    platform::UtcTime sent_at{};
    for (const auto& m : exp["messages"]) {
      for (const auto& id : m["attachment_ids"])
        if (id.get<std::int64_t>() == big) {
          chat = m["conversation"].get<std::string>();
          sent_at = *platform::parse_rfc3339(m["date_utc"].get<std::string>());
        }
    }
    ASSERT_FALSE(chat.empty());
    const Want w = want(exp);
    auto stored_ids = [&] {
      std::set<std::int64_t> ids;
      for (const auto& [id, hash] : stored_media()) ids.insert(id);
      return ids;
    };
    std::set<std::int64_t> all_files;
    for (const auto& [id, hash] : w.media) all_files.insert(id);
    std::set<std::int64_t> rest = all_files;
    rest.erase(big);

    {
      test::ScopedEnv tmp("TMPDIR", small->string());
      auto r = c.mac        ? run_mac_messages(ctx())
               : c.backfill ? run_imessage_backfill_inner(ctx(), root)
                            : run_imessage(ctx(), root);
      ASSERT_TRUE(r.has_value()) << r.error().fmt();
      EXPECT_EQ(r->media_not_staged, 1u);
      EXPECT_EQ(stored_ids(), rest);
      const test::ClosedOver closed = test::closed_over(ranges(), chat, sent_at);
      EXPECT_TRUE(closed.windows.empty()) << closed.windows.front();
      EXPECT_TRUE(closed.others_closed) << "the other chats' windows close";
      const Json chats = stored(user)["imessages"]["chats"];
      if (chats.contains(chat)) {
        EXPECT_FALSE(chats[chat]["sync_complete"].get<bool>());
      }
    }

    refresh_profile();
    auto later = c.mac ? run_mac_messages(ctx()) : run_imessage(ctx(), root);
    ASSERT_TRUE(later.has_value()) << later.error().fmt();
    EXPECT_EQ(later->media_not_staged, 0u);
    EXPECT_EQ(stored_ids(), all_files);
  }
}

// A text that is not valid UTF-8 reaches the service with U+FFFD in place of the bad byte,
// and files whose paths and names are not valid UTF-8 reach it too: each found by the
// bytes of its path. A message row that still cannot be read (its GUID is no text) is
// counted in the run's result and its chat stays open, run after run; a row whose date
// cannot be read leaves every window open. A backfill after a forward run of the later
// messages keeps the chat of such a row above its cut-off open too.
TEST_F(ImessageRuns, BadBytesCostACharacterAndAnUnreadableRowKeepsItsChatOpen) {
  enum class Run { Forward, Backfill, LaterHalfThenBackfill, Mac };
  struct Case {
    const char* name;
    Run run;
    bool placed;            // the unreadable row's date can be read
    int runs;               // how many times the run goes
    std::uint64_t counted;  // messages_unreadable of the last run
  };
  const Case cases[] = {
      {"forward", Run::Forward, true, 2, 1},
      {"forward, a row with no readable date", Run::Forward, false, 1, 1},
      {"backfill", Run::Backfill, true, 1, 1},
      // The row lies above the backfill's cut-off: the forward run counted it.
      {"backfill after a forward run of the later half", Run::LaterHalfThenBackfill, true, 1, 0},
      {"Mac", Run::Mac, true, 2, 1},
  };
  const std::string bad = "CAST(X'E9' AS TEXT)";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().reset();
    user = sign_in();
    refresh_profile();
    const bool mac = c.run == Run::Mac;
    const fs::path out = dir / ("bad-bytes-" + std::to_string(++n));
    const Json exp = generate(out, std::string(mac ? "--kind mac-home " : "") +
                                       "--seed 43 --messages 60 --chats 4 --attachments 4");
    const fs::path root = exp["paths"]["root"].get<std::string>();
    const fs::path messages_db = exp["paths"][mac ? "chat_db" : "sms_db"].get<std::string>();
    std::optional<test::ScopedEnv> home;
    if (mac) home.emplace("HOME", root.string());
    const Want w = want(exp);
    ASSERT_EQ(w.media.size(), 4u);

    // Two messages without files, late in chats that also have earlier ones: the text
    // of one gets a Latin-1 byte, the other a GUID (or a date) that cannot be read.
    std::vector<const Json*> eligible;
    for (const auto& m : exp["messages"])
      if (m["text_source"] == "text" && m["attachment_ids"].empty() &&
          w.messages.count(m["id"].get<std::int64_t>()))
        eligible.push_back(&m);
    std::sort(eligible.begin(), eligible.end(), [](const Json* a, const Json* b) {
      return (*a)["date"].get<std::int64_t>() < (*b)["date"].get<std::int64_t>();
    });
    ASSERT_GE(eligible.size(), 10u);
    const Json& u = *eligible.back();
    const Json* t = nullptr;
    for (auto it = eligible.rbegin() + 1; it != eligible.rend() && !t; ++it)
      if ((**it)["conversation"] != u["conversation"]) t = *it;
    ASSERT_NE(t, nullptr);
    const std::string u_chat = u["conversation"], t_chat = (*t)["conversation"];
    {
      auto db = db::Database::open(messages_db.string(), db::OpenOptions{});
      ASSERT_TRUE(db.has_value());
      const std::string u_row = std::to_string(u["rowid"].get<std::int64_t>());
      ASSERT_TRUE(db->exec("UPDATE message SET text = text || ' caf' || " + bad +
                           " WHERE ROWID = " + std::to_string((*t)["rowid"].get<std::int64_t>())));
      ASSERT_TRUE(db->exec(c.placed ? "UPDATE message SET guid = CAST(X'67FF' AS TEXT) WHERE "
                                      "ROWID = " +
                                          u_row
                                    : "UPDATE message SET date = 'soon' WHERE ROWID = " + u_row));
      // Every file's path gets the byte in its folder, its name one in front.
      ASSERT_TRUE(
          db->exec("UPDATE attachment SET filename = REPLACE(filename, 'Attachments/', "
                   "'Attachments/' || " +
                   bad + "), transfer_name = " + bad + " || transfer_name"));
    }
    if (mac) {
      const fs::path attachments = root / "Library/Messages/Attachments";
      std::vector<fs::path> entries;
      for (const auto& e : fs::directory_iterator(attachments)) entries.push_back(e.path());
      for (const auto& e : entries) fs::rename(e, attachments / ("\xE9" + e.filename().string()));
    } else {
      auto manifest = db::Database::open((root / "Manifest.db").string(), db::OpenOptions{});
      ASSERT_TRUE(manifest.has_value());
      ASSERT_TRUE(
          manifest->exec("UPDATE Files SET relativePath = REPLACE(relativePath, "
                         "'Attachments/', 'Attachments/' || " +
                         bad + ") WHERE domain = 'MediaDomain'"));
    }

    Result<SourceResult> r = AppError::internal("not run");
    for (int i = 0; i < c.runs; ++i) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      refresh_profile();
      if (c.run == Run::LaterHalfThenBackfill) {
        RunContext later = ctx();
        later.window_start = platform::UtcTime(
            std::chrono::seconds((*eligible[eligible.size() / 2])["date"].get<std::int64_t>()));
        auto forward = run_imessage(later, root.string());
        ASSERT_TRUE(forward.has_value()) << forward.error().fmt();
        EXPECT_EQ(forward->messages_unreadable, 1u);
        refresh_profile();
      }
      r = mac                     ? run_mac_messages(ctx())
          : c.run == Run::Forward ? run_imessage(ctx(), root.string())
                                  : run_imessage_backfill_inner(ctx(), root.string());
      ASSERT_TRUE(r.has_value()) << r.error().fmt();
      EXPECT_EQ(r->messages_unreadable, c.counted);
    }
    EXPECT_EQ(to_json(*r).value("messagesUnreadable", 0u), c.counted);
    if (c.run == Run::Backfill) {
      for (const auto& q : service().requests("imessages/sync_complete"))
        EXPECT_EQ(q["json"]["is_complete"], false) << "the history is whole only without the row";
    }

    std::set<std::int64_t> sent = w.messages;
    sent.erase(u["id"].get<std::int64_t>());
    EXPECT_EQ(keys(received_messages()), sent);
    EXPECT_EQ(stored_media(), w.media) << "files whose paths are not UTF-8 go up";
    const Json st = stored(user);
    bool found = false;
    for (const auto& m : st["imessages"]["chats"][t_chat]["messages"]) {
      if (m["message_id"] != (*t)["id"]) continue;
      found = true;
      EXPECT_EQ(m["content"], (*t)["upload"]["content"].get<std::string>() + " caf\xEF\xBF\xBD");
    }
    EXPECT_TRUE(found) << "the message with the bad byte reached the service";
    // The unreadable row's chat stays open; every other closes where the row is placed.
    ASSERT_FALSE(ranges().empty());
    for (const auto& range : ranges()) {
      const bool open = !c.placed || range["chatRef"] == u_chat;
      EXPECT_EQ(range["status"], open ? "in_progress" : "complete") << range.dump();
    }
    for (const auto& [chat, info] : st["imessages"]["chats"].items()) {
      if (chat == u_chat || !c.placed) {
        EXPECT_FALSE(info["sync_complete"].get<bool>()) << chat;
      }
    }
    // What the whole read records for the account's other source: the row held open in
    // its chat, or, with a row it could not place, nothing shown held.
    if (c.run == Run::Forward) {
      auto ledger = open_guid_ledger_for(user);
      ASSERT_TRUE(ledger.has_value());
      auto coverage = ledger->coverage(kSourceBackup);
      ASSERT_TRUE(coverage.has_value() && coverage->has_value());
      const upload::SourceCoverage& cov = **coverage;
      if (c.placed) {
        EXPECT_LT(cov.from, cov.to);
        EXPECT_EQ(cov.unheld.count(u_chat), 1u);
      } else {
        EXPECT_EQ(cov.from, cov.to);
      }
    }
  }
}

TEST_F(ImessageRuns, BackfillKeepsTheSourceOpenWhileMediaWaits) {
  const Json exp = generate(dir / "gen", "--seed 36 --messages 40 --attachments 3");
  const std::string root = exp["paths"]["root"].get<std::string>();
  service().script("imessages/media_upload", Json::array({{{"action", "drop"}, {"times", -1}}}));
  auto b = run_imessage_backfill_inner(ctx(), root);
  ASSERT_FALSE(b.has_value());
  EXPECT_STREQ(b.error().code(), "net.lost");
  for (const auto& r : service().requests("imessages/sync_complete"))
    EXPECT_EQ(r["json"]["is_complete"], false);
}

// A Mac run that stores its messages but never hears the answer leaves them on the
// service without their files or ledger rows, and the service's checkpoint (or a window
// the phone closed over them) then covers them. The next Mac run sends them again with
// their files, once, and later runs send nothing more.
TEST_F(ImessageRuns, FilesOfAnUnansweredMacStoreGoUpWithTheNextMacRun) {
  const Json mac = generate(dir / "mac", "--kind mac-home --seed 38 --messages 60 --attachments 6");
  test::ScopedEnv home("HOME", (dir / "mac" / "home").string());
  const Want w = want(mac);
  ASSERT_FALSE(w.media.empty());

  service().script("imessages/store",
                   Json::array({{{"action", "drop"}, {"process", true}, {"times", -1}}}));
  ASSERT_FALSE(run_mac_messages(ctx()).has_value());
  service().admin("DELETE", "script");
  EXPECT_EQ(keys(received_messages()), w.messages);
  EXPECT_TRUE(stored_media().empty());

  refresh_profile();
  auto next = run_mac_messages(ctx());
  ASSERT_TRUE(next.has_value()) << next.error().fmt();
  EXPECT_EQ(stored_media(), w.media);
  const auto received = received_messages();
  refresh_profile();
  auto after = run_mac_messages(ctx());
  ASSERT_TRUE(after.has_value()) << after.error().fmt();
  EXPECT_EQ(received_messages(), received) << "a finished Mac run sends nothing again";
}

// Messages no chat names go up in their handle's conversation on the first run of either
// store, as the readers admit them, and once.
TEST_F(ImessageRuns, MessagesInNoChatGoUpWithTheFirstRunOfEitherStore) {
  struct Case {
    const char* name;
    const char* args;
  };
  for (const Case& c : {Case{"the Mac's store", "--kind mac-home --seed 39"},
                        Case{"a phone backup", "--seed 39"}}) {
    SCOPED_TRACE(c.name);
    service().reset();
    user = sign_in();
    refresh_profile();
    const fs::path out = dir / (std::string("gen-") + (c.args[2] == 'k' ? "mac" : "phone"));
    const Json exp =
        generate(out, std::string(c.args) + " --messages 40 --attachments 0 --odd-rows");
    std::set<std::int64_t> chatless;
    for (const auto& m : exp["messages"])
      if (m["chat_id"].is_null() && !m["upload"]["phantom"].get<bool>())
        chatless.insert(m["id"].get<std::int64_t>());
    ASSERT_FALSE(chatless.empty());
    const bool mac = exp["kind"] == "mac-home";
    std::optional<test::ScopedEnv> home;
    if (mac) home.emplace("HOME", exp["paths"]["root"].get<std::string>());
    auto run = [&] {
      return mac ? run_mac_messages(ctx()) : run_imessage(ctx(), exp["paths"]["root"]);
    };
    auto first = run();
    ASSERT_TRUE(first.has_value()) << first.error().fmt();
    const auto received = received_messages();
    for (std::int64_t id : chatless) EXPECT_EQ(received.count(id), 1u) << "message " << id;
    refresh_profile();
    auto second = run();
    ASSERT_TRUE(second.has_value()) << second.error().fmt();
    EXPECT_EQ(received_messages(), received) << "the second run sends nothing again";
  }
}

TEST_F(ImessageRuns, MacRunSendsAppendedRowsAndAPhoneRunOfTheSameMessagesRefillsOnly) {
  const Json mac =
      generate(dir / "mac",
               "--kind mac-home --seed 37 --messages 60 --attachments 6 --unwritten-attachments 2");
  const Json phone = generate(dir / "phone", "--seed 37 --messages 60 --attachments 6");
  test::ScopedEnv home("HOME", (dir / "mac" / "home").string());

  auto first = run_mac_messages(ctx());
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  const auto after_first = received_messages();
  ASSERT_FALSE(after_first.empty());
  for (const auto& [id, n] : after_first) EXPECT_GE(id, 1'000'000'000);
  const std::size_t mac_files = stored_media().size();

  // A message arrives on the Mac; the next run sends it alone.
  exec_chat_db(
      "INSERT INTO message (guid, text, date, is_from_me, handle_id) "
      "SELECT 'APPENDED-GUID-1', 'appended', MAX(date) + 1000000000, 1, handle_id FROM message;"
      "INSERT INTO chat_message_join (chat_id, message_id) SELECT chat_id, (SELECT MAX(ROWID) "
      "FROM message) "
      "FROM chat_message_join LIMIT 1;");
  ASSERT_FALSE(HasFailure());
  refresh_profile();
  auto second = run_mac_messages(ctx());
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  auto after_second = received_messages();
  std::set<std::int64_t> fresh;
  for (const auto& [id, n] : after_second)
    if (!after_first.count(id)) fresh.insert(id);
  EXPECT_EQ(fresh.size(), 1u);
  for (const auto& [id, n] : after_first) EXPECT_EQ(after_second[id], n) << "message " << id;

  // The phone backup holds the same messages: none is sent again, except those whose
  // files the Mac lacked, which go up under their Mac ids with the files.
  refresh_profile();
  auto from_phone = run_imessage(ctx(), phone["paths"]["root"].get<std::string>());
  ASSERT_TRUE(from_phone.has_value()) << from_phone.error().fmt();
  const auto after_phone = received_messages();
  for (const auto& [id, n] : after_phone)
    EXPECT_GE(id, 1'000'000'000) << "sent under a phone id: " << id;
  std::size_t refilled = 0;
  for (const auto& [id, n] : after_phone)
    if (n > after_second[id]) ++refilled;
  EXPECT_GE(refilled, 1u);
  EXPECT_LE(refilled, 2u);
  EXPECT_GT(stored_media().size(), mac_files);
}

}  // namespace
}  // namespace qm::orchestrator
