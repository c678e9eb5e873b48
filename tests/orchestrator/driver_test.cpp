#include "orchestrator/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "orchestrator/driver_fixture.h"
#include "orchestrator/driver_steps.h"
#include "parse/fixtures.h"

namespace qm::orchestrator {
namespace {

using test::counted;
using Steps = SourceSteps;

// ---- The failure-kind rule

TEST(SourceFailureKind, ClassifiesByCodeAndStatus) {
  using K = SourceFailureKind;
  struct Case {
    AppError error;
    std::optional<K> kind;
  };
  const Case cases[] = {
      {AppError::network(error::code::kNetTimeout, "t"), K::Network},
      {AppError::network(error::code::kNetConnect, "c"), K::Network},
      {AppError::network(error::code::kNetDns, "d"), K::Network},
      {AppError::network(error::code::kNetConnectionDropped, "x"), K::Network},
      // A transport code with a status is an answer, not a lost connection.
      {AppError::network(error::code::kNetTimeout, "t", 504), std::nullopt},
      {AppError::network(error::code::kNetLost, "lost"), K::Network},
      {AppError::network(error::code::kNetLost, "lost", 503), K::Network},
      {AppError::network(error::code::kNetHttp5xx, "boom", 502), K::Server},
      {AppError::network(error::code::kNetHttp403, "no", 403), std::nullopt},
      {AppError::network(error::code::kNetHttp4xx, "bad", 409), std::nullopt},
      {AppError::auth(error::code::kAuthUnspecified, "token"), std::nullopt},
      {AppError::internal("oops"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(source_failure_kind(c.error), c.kind) << c.error.fmt();
}

TEST(ProfileFailure, RateLimitsAndTimeoutsDoNotEndTheSession) {
  auto http = [](std::uint16_t status) {
    platform::HttpFailure f;
    f.status = status;
    return auth::AuthError::http(f);
  };
  EXPECT_TRUE(is_4xx_class(http(400)));
  EXPECT_TRUE(is_4xx_class(http(403)));
  EXPECT_TRUE(is_4xx_class(http(404)));
  EXPECT_FALSE(is_4xx_class(http(408)));
  EXPECT_FALSE(is_4xx_class(http(429)));
  EXPECT_FALSE(is_4xx_class(http(500)));
  EXPECT_FALSE(is_4xx_class(auth::AuthError::http(platform::HttpFailure{.is_timeout = true})));
  EXPECT_TRUE(is_4xx_class(auth::AuthError::json("bad")));
  EXPECT_TRUE(is_4xx_class(auth::AuthError::user_not_found()));
  EXPECT_TRUE(is_4xx_class(auth::AuthError::session_expired("gone")));
  EXPECT_FALSE(is_4xx_class(auth::AuthError::no_session()));
}

TEST(ParseWireDate, KeepsTheOffsetAndDropsWhatDoesNotParse) {
  auto d = parse_wire_date("fromDate", std::string("2024-03-10T00:00:00+01:00"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->offset, std::chrono::minutes(60));
  EXPECT_EQ(platform::format_rfc3339_utc(d->utc), "2024-03-09T23:00:00Z");
  EXPECT_FALSE(parse_wire_date("toDate", std::string("2024-03-10")));
  EXPECT_FALSE(parse_wire_date("toDate", std::nullopt));
}

TEST(GalleryResult, FillsTheCountsOfThePhotoPass) {
  SourceResult r = gallery_result(
      {.uploaded = 4, .in_run = 10, .unresolved = 3, .pending_retry = 2, .duplicate_content = 1});
  EXPECT_TRUE(r.attempted && r.success);
  EXPECT_EQ(r.media_uploaded, 4u);
  EXPECT_EQ(r.media_new, 4u);
  EXPECT_EQ(r.media_synced, 7u);
  EXPECT_EQ(r.media_unresolved, 3u);
  EXPECT_EQ(r.media_pending_retry, 2u);
  EXPECT_EQ(r.media_duplicate_content, 1u);
  // Every photo unresolved: nothing synced, still a success.
  SourceResult none = gallery_result({.in_run = 5, .unresolved = 5});
  EXPECT_EQ(none.media_synced, 0u);
  EXPECT_TRUE(none.success);
  EXPECT_FALSE(to_json(none).contains("mediaDuplicateContent"));
  EXPECT_FALSE(to_json(none).contains("photosNotInBackup"));
}

// ---- The driver over a table of test steps, against the service stand-in

class DriverTest : public test::DriverFixture {
 protected:
  SyncSummary run(const SyncSourceSelection& sel, SyncMode mode = SyncMode::Forward) {
    return sync_all(events, state, "/backup", sel, mode, cancel, steps);
  }
  static SyncSourceSelection all() {
    SyncSourceSelection s;
    s.imessage = s.whatsapp = s.gallery = s.mac_messages = true;
    return s;
  }
  // Each step records its name and answers a result with a distinct count.
  Steps recording_steps() {
    Steps s;
    auto step = [this](const char* name, std::uint64_t n) {
      return [this, name, n](const StepContext&) -> Result<SourceResult> {
        called.push_back(name);
        return counted(n);
      };
    };
    s.imessage = step("imessage", 1);
    s.imessage_backfill = step("imessage_backfill", 2);
    s.mac_messages = step("mac_messages", 3);
    s.whatsapp = step("whatsapp", 4);
    s.whatsapp_backfill = step("whatsapp_backfill", 5);
    s.gallery = step("gallery", 6);
    return s;
  }

  platform::CancellationToken cancel;
  std::vector<std::string> called;
  Steps steps = recording_steps();
};

TEST_F(DriverTest, RunsTheFourSourcesInOrderWithTheirEvents) {
  sign_in();
  SyncSummary s = run(all());
  EXPECT_EQ(called, (std::vector<std::string>{"imessage", "mac_messages", "whatsapp", "gallery"}));
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "starting|-|Starting sync",
                            "source_starting|imessage|Starting iMessage sync",
                            "source_complete|imessage|iMessage sync complete",
                            "source_starting|imessage|Starting Mac Messages sync",
                            "source_complete|imessage|Mac Messages sync complete",
                            "source_starting|whatsapp|Starting WhatsApp sync",
                            "source_complete|whatsapp|WhatsApp sync complete",
                            "source_starting|gallery|Starting gallery sync",
                            "source_complete|gallery|Gallery sync complete",
                            "all_complete|-|Sync finished",
                        }));
  EXPECT_EQ(s.imessage.messages_synced, 1u);
  EXPECT_EQ(s.mac_messages.messages_synced, 3u);
  EXPECT_EQ(s.whatsapp.messages_synced, 4u);
  EXPECT_EQ(s.gallery.messages_synced, 6u);
  for (SyncSource src :
       {SyncSource::Imessage, SyncSource::MacMessages, SyncSource::Whatsapp, SyncSource::Gallery}) {
    EXPECT_TRUE(s.of(src).attempted && s.of(src).success);
    EXPECT_FALSE(s.of(src).error);
  }
}

TEST_F(DriverTest, BackfillCallsTheBackfillRunsAndHandsThemTheirLists) {
  sign_in();
  SyncSourceSelection sel = all();
  sel.imessage_chat_ids = std::vector<std::string>{"chat-1"};
  sel.whatsapp_chat_ids = std::vector<std::string>{};
  sel.from_date = "2024-01-01T00:00:00Z";
  std::optional<std::vector<std::string>> seen_im, seen_wa;
  std::optional<platform::OffsetDateTime> seen_from;
  steps.imessage_backfill = [&](const StepContext& c) -> Result<SourceResult> {
    seen_im = c.selection->imessage_chat_ids;
    seen_from = c.from;
    EXPECT_EQ(c.backup_path, "/backup");
    EXPECT_NE(c.profile, nullptr);
    return counted(2);
  };
  steps.whatsapp_backfill = [&](const StepContext& c) -> Result<SourceResult> {
    seen_wa = c.selection->whatsapp_chat_ids;
    return counted(5);
  };
  SyncSummary s = run(sel, SyncMode::Backfill);
  EXPECT_EQ(s.imessage.messages_synced, 2u);
  EXPECT_EQ(s.whatsapp.messages_synced, 5u);
  EXPECT_EQ(seen_im, sel.imessage_chat_ids);
  EXPECT_EQ(seen_wa, std::vector<std::string>{});
  ASSERT_TRUE(seen_from);
  const auto p = progress();
  EXPECT_EQ(p.front(), "starting|-|Starting historical backfill");
  EXPECT_NE(std::find(p.begin(), p.end(),
                      "source_starting|imessage|Starting iMessage historical backfill"),
            p.end());
  EXPECT_NE(std::find(p.begin(), p.end(),
                      "source_starting|whatsapp|Starting WhatsApp historical backfill"),
            p.end());
}

TEST_F(DriverTest, NothingSelectedGivesOnlyTheTwoEventsAndDefaultResults) {
  sign_in();
  SyncSummary s = run(SyncSourceSelection{});
  EXPECT_TRUE(called.empty());
  EXPECT_EQ(progress(),
            (std::vector<std::string>{"starting|-|Starting sync", "all_complete|-|Sync finished"}));
  EXPECT_EQ(s, SyncSummary{});
}

TEST_F(DriverTest, AFailingSourceIsRecordedAndTheNextOneRuns) {
  sign_in();
  steps.whatsapp = [](const StepContext&) -> Result<SourceResult> {
    return AppError::network(error::code::kNetHttp5xx, "WA store HTTP 503: down", 503);
  };
  steps.mac_messages = [](const StepContext&) -> Result<SourceResult> {
    return AppError::network(error::code::kNetLost, "lost");
  };
  SyncSummary s = run(all());
  EXPECT_EQ(s.whatsapp.error, "WA store HTTP 503: down");
  EXPECT_EQ(s.whatsapp.error_kind, SourceFailureKind::Server);
  EXPECT_TRUE(s.whatsapp.attempted);
  EXPECT_FALSE(s.whatsapp.success);
  EXPECT_EQ(s.mac_messages.error_kind, SourceFailureKind::Network);
  EXPECT_TRUE(s.gallery.success);
  const auto p = progress();
  EXPECT_NE(std::find(p.begin(), p.end(),
                      "source_failed|whatsapp|WhatsApp sync failed: WA store HTTP 503: down"),
            p.end());
  EXPECT_EQ(p.back(), "all_complete|-|Sync finished");
}

// A photo run the service refuses for the account; keeps the filter it was given.
class Declining final : public gallery::GalleryRunService {
 public:
  explicit Declining(gallery::AssetFilter* seen) : seen_(seen) {}
  Result<gallery::GalleryRunCounts> forward_sync(const std::string&, const gallery::AssetFilter& f,
                                                 const platform::CancellationToken&,
                                                 std::optional<platform::OffsetDateTime>,
                                                 std::optional<platform::OffsetDateTime>,
                                                 bool) override {
    *seen_ = f;
    return AppError::network(error::code::kNetHttp403, "gallery upload HTTP 403: refused", 403);
  }

 private:
  gallery::AssetFilter* seen_;
};

TEST_F(DriverTest, AGalleryRefusedForTheAccountGetsTheFixedSentence) {
  const std::string user = sign_in();
  SyncSourceSelection sel;
  sel.gallery = true;
  sel.gallery_asset_ids = std::vector<std::string>{"a", "b", "a"};
  std::optional<gallery::GalleryRunDeps> deps;
  gallery::AssetFilter seen;
  steps.gallery = [&](const StepContext& c) {
    return run_gallery(
        c,
        [&](const gallery::GalleryRunDeps& d)
            -> Result<std::unique_ptr<gallery::GalleryRunService>> {
          deps = d;
          return std::unique_ptr<gallery::GalleryRunService>(std::make_unique<Declining>(&seen));
        });
  };
  SyncSummary s = run(sel);
  EXPECT_EQ(s.gallery.error, kGallery403Text);
  EXPECT_FALSE(s.gallery.error_kind);
  ASSERT_TRUE(deps);
  EXPECT_EQ(deps->user_id, user);
  EXPECT_EQ(seen, (gallery::AssetFilter{{"a", "b"}}));
  EXPECT_EQ(progress().at(2),
            "source_failed|gallery|Gallery sync failed: gallery upload HTTP 403: refused");
}

// A phone backup folder that is gone is said to be missing by every source that reads
// it, in both modes; the Mac's store does not need one.
TEST_F(DriverTest, ABackupFolderThatIsGoneIsMissingForEverySourceThatReadsIt) {
  sign_in();
  const std::string gone = (dir / "gone").string();
  for (SyncMode mode : {SyncMode::Forward, SyncMode::Backfill}) {
    SyncSourceSelection sel;
    sel.imessage = sel.whatsapp = sel.gallery = true;
    SyncSummary s = sync_all(events, state, gone, sel, mode, cancel, real_source_steps());
    for (SyncSource src : {SyncSource::Imessage, SyncSource::Whatsapp, SyncSource::Gallery}) {
      EXPECT_TRUE(s.of(src).attempted);
      EXPECT_FALSE(s.of(src).success);
      EXPECT_EQ(s.of(src).error, kBackupMissingText) << source_log_text(src);
      EXPECT_FALSE(s.of(src).error_kind);
    }
  }
}

// A backup whose Manifest.db is there but cannot be read has not left this computer: every
// source that reads it names the file and why, in both modes.
TEST_F(DriverTest, AManifestThatIsThereButUnreadableIsNamedNotCalledGone) {
  namespace fs = std::filesystem;
  sign_in();
  const fs::path backup = dir / "backup";
  const fs::path manifest = backup / "Manifest.db";
  const fs::path good = dir / "good-manifest.db";
  std::string rows = parse::test::kManifestSchema;
  for (int i = 0; i < 300; ++i) {
    rows += "INSERT INTO Files VALUES ('" + std::to_string(100000 + i) +
            "', 'HomeDomain', 'Library/file" + std::to_string(i) + "', 1, NULL);";
  }
  parse::test::exec_sql(good, rows);
  const auto plant_fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  const auto plant = [](std::string content) {
    return [content](const fs::path& p) { test::write_file(p, content); };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* says;
  };
  const Case cases[] = {
      {"a link to a manifest elsewhere", [&](const fs::path& p) { fs::create_symlink(good, p); },
       "Cannot open Manifest.db: it is a link, which is not followed"},
      {"a FIFO", plant_fifo, "Cannot open Manifest.db: it is not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "Cannot open Manifest.db: it is not a regular file"},
      {"zero bytes", plant(""),
       "Cannot open Manifest.db: damaged or unreadable: the file is empty"},
      {"noise", plant(std::string(3000, 'z')), "Cannot open Manifest.db: damaged or unreadable"},
      {"cut short",
       [&](const fs::path& p) {
         fs::copy_file(good, p);
         fs::resize_file(p, fs::file_size(p) / 3);
       },
       "Cannot open Manifest.db: damaged or unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup);
    fs::create_directories(backup);
    c.plant(manifest);
    for (SyncMode mode : {SyncMode::Forward, SyncMode::Backfill}) {
      SyncSourceSelection sel;
      sel.imessage = sel.whatsapp = sel.gallery = true;
      auto answered = test::answered_in_time(
          [&] {
            return sync_all(events, state, backup.string(), sel, mode, cancel, real_source_steps());
          },
          manifest);
      ASSERT_TRUE(answered);
      for (SyncSource src : {SyncSource::Imessage, SyncSource::Whatsapp, SyncSource::Gallery}) {
        const SourceResult& r = answered->of(src);
        EXPECT_FALSE(r.success) << source_log_text(src);
        ASSERT_TRUE(r.error) << source_log_text(src);
        EXPECT_NE(*r.error, kBackupMissingText) << source_log_text(src);
        EXPECT_NE(r.error->find(c.says), std::string::npos)
            << source_log_text(src) << ": " << *r.error;
      }
    }
  }
}

TEST_F(DriverTest, CancellingDuringIMessageSkipsTheLaterSources) {
  sign_in();
  steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
    EXPECT_TRUE(c.cancel.same_as(cancel));
    c.cancel.cancel();  // what "cancel_sync" does while the run works
    return AppError::cancelled("iMessage: before upload");
  };
  SyncSummary s = run(all());
  EXPECT_TRUE(called.empty());
  for (SyncSource src :
       {SyncSource::Imessage, SyncSource::MacMessages, SyncSource::Whatsapp, SyncSource::Gallery}) {
    EXPECT_TRUE(s.of(src).attempted);
    EXPECT_FALSE(s.of(src).success);
    EXPECT_EQ(s.of(src).error, "cancelled");
    EXPECT_FALSE(s.of(src).error_kind);
  }
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "starting|-|Starting sync",
                            "source_starting|imessage|Starting iMessage sync",
                            "source_failed|imessage|iMessage sync cancelled",
                            "source_failed|imessage|Mac Messages sync cancelled before start",
                            "source_failed|whatsapp|WhatsApp sync cancelled before start",
                            "source_failed|gallery|Gallery sync cancelled before start",
                            "all_complete|-|Sync finished",
                        }));
}

// The run belongs to the account whose profile it read: once another account, or
// none, is signed in, the sources not yet started end with the signed-out error.
TEST_F(DriverTest, AnAccountChangeEndsTheSourcesNotYetStarted) {
  struct Case {
    const char* name;
    bool another_account;  // else signed out
  };
  for (const Case& c : {Case{"signed out", false}, Case{"another account", true}}) {
    SCOPED_TRACE(c.name);
    events = std::make_shared<test::RecordingSink>();
    called.clear();
    const std::string ann = sign_in();
    std::string seen;
    steps.imessage = [&](const StepContext& ctx) -> Result<SourceResult> {
      seen = ctx.user.id;
      if (c.another_account) {
        sign_in("bob@example.com");
      } else {
        sign_out();
      }
      return counted(1);
    };
    SyncSummary s = run(all());
    EXPECT_EQ(seen, ann);
    EXPECT_TRUE(s.imessage.success);
    EXPECT_TRUE(called.empty()) << called.front();
    for (SyncSource src : {SyncSource::MacMessages, SyncSource::Whatsapp, SyncSource::Gallery}) {
      EXPECT_TRUE(s.of(src).attempted);
      EXPECT_FALSE(s.of(src).success);
      EXPECT_EQ(s.of(src).error, "Auth: No active session");
      EXPECT_FALSE(s.of(src).error_kind);
    }
    EXPECT_EQ(progress().back(), "all_complete|-|Sync finished");
  }
}

// A run stopped because its account was signed out (its session expired, and the page
// signed out, which cancels the run) was cancelled by no one: every source it stopped
// says it was signed out. A run stopped with its account still signed in was cancelled.
TEST_F(DriverTest, ARunStoppedBySigningOutSaysSoNotCancelled) {
  for (bool signed_out : {true, false}) {
    SCOPED_TRACE(signed_out ? "signed out" : "cancelled");
    events = std::make_shared<test::RecordingSink>();
    cancel = platform::CancellationToken();
    sign_in();
    steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
      if (signed_out) sign_out();
      c.cancel.cancel();
      return AppError::cancelled("iMessage: before upload");
    };
    SyncSummary s = run(all());
    const std::string want = signed_out ? "Auth: No active session" : "cancelled";
    for (SyncSource src : {SyncSource::Imessage, SyncSource::MacMessages, SyncSource::Whatsapp,
                           SyncSource::Gallery}) {
      EXPECT_FALSE(s.of(src).success) << source_log_text(src);
      EXPECT_EQ(s.of(src).error, want) << source_log_text(src);
    }
  }
}

// A session that names another account than the profile read with its token: the run
// cannot tell whose it is, and no source runs.
TEST_F(DriverTest, AProfileOfAnotherAccountThanTheSessionRunsNoSource) {
  sign_in();
  {
    std::unique_lock lock(state->session->mu);
    state->session->session->user_id = "someone-else";
  }
  SyncSummary s = run(all());
  EXPECT_TRUE(called.empty());
  for (SyncSource src :
       {SyncSource::Imessage, SyncSource::MacMessages, SyncSource::Whatsapp, SyncSource::Gallery}) {
    EXPECT_TRUE(s.of(src).attempted);
    EXPECT_EQ(s.of(src).error, "Auth: No active session");
  }
}

TEST_F(DriverTest, AMacRunCancelledOnItsOwnCancelsTheRest) {
  sign_in();
  steps.mac_messages = [](const StepContext&) -> Result<SourceResult> {
    return AppError::cancelled("mac: parse");
  };
  SyncSummary s = run(all());
  EXPECT_TRUE(cancel.is_cancelled());
  EXPECT_EQ(s.whatsapp.error, "cancelled");
  EXPECT_EQ(called, std::vector<std::string>{"imessage"});
}

TEST_F(DriverTest, AProfileLostByTransportFailsEverySourceAsNetwork) {
  sign_in();
  service().script("users/profile", platform::Json::array({{{"action", "drop"}, {"times", -1}}}));
  SyncSourceSelection sel;
  sel.imessage = sel.gallery = true;
  SyncSummary s = run(sel);
  EXPECT_TRUE(called.empty());
  for (const SourceResult* r : {&s.imessage, &s.gallery}) {
    EXPECT_TRUE(r->attempted);
    EXPECT_FALSE(r->success);
    ASSERT_TRUE(r->error);
    EXPECT_TRUE(r->error->starts_with("Profile fetch failed: ")) << *r->error;
    EXPECT_EQ(r->error_kind, SourceFailureKind::Network);
  }
  EXPECT_FALSE(s.whatsapp.attempted);
  EXPECT_EQ(progress(),
            (std::vector<std::string>{"starting|-|Starting sync", "all_complete|-|Sync finished"}));
  EXPECT_TRUE(session_user());  // the session is kept
}

TEST_F(DriverTest, AProfileRateLimitedKeepsTheSession) {
  sign_in();
  service().script(
      "users/profile",
      platform::Json::array({{{"status", 429}, {"body", {{"detail", "slow"}}}, {"times", -1}}}));
  SyncSourceSelection sel;
  sel.imessage = true;
  SyncSummary s = run(sel);
  EXPECT_EQ(s.imessage.error_kind, SourceFailureKind::Network);
  EXPECT_TRUE(session_user());
}

TEST_F(DriverTest, AProfileRefusedWith403SignsTheUserOut) {
  sign_in();
  service().script(
      "users/profile",
      platform::Json::array({{{"status", 403}, {"body", {{"detail", "no"}}}, {"times", -1}}}));
  SyncSourceSelection sel;
  sel.whatsapp = true;
  SyncSummary s = run(sel);
  EXPECT_TRUE(s.whatsapp.attempted);
  ASSERT_TRUE(s.whatsapp.error);
  EXPECT_TRUE(s.whatsapp.error->starts_with("Profile fetch failed: "));
  EXPECT_FALSE(s.whatsapp.error_kind);
  EXPECT_FALSE(session_user());
}

// The refusal ends the run's own session only: an account signed in while the profile
// was being read stays signed in.
TEST_F(DriverTest, AProfileRefusedAfterAnotherSignInKeepsTheNewSession) {
  sign_in();
  service().script("users/profile",
                   platform::Json::array(
                       {{{"status", 403}, {"body", {{"detail", "no"}}}, {"hold", "profile"}}}));
  SyncSourceSelection sel;
  sel.whatsapp = true;
  SyncSummary s;
  std::thread run_thread([&] { s = run(sel); });
  ASSERT_TRUE(service().wait_for_requests("users/profile", 1, std::chrono::seconds(60)));
  const std::string bob = sign_in("bob@example.com");
  service().admin("POST", "gates/profile/open");
  run_thread.join();
  ASSERT_TRUE(s.whatsapp.error);
  EXPECT_TRUE(s.whatsapp.error->starts_with("Profile fetch failed: ")) << *s.whatsapp.error;
  EXPECT_EQ(session_user(), bob);
}

TEST_F(DriverTest, AnUnparseableBoundIsDropped) {
  sign_in();
  SyncSourceSelection sel;
  sel.imessage = true;
  sel.to_date = "yesterday";
  sel.from_date = "2024-05-01T10:00:00-04:00";
  std::optional<platform::OffsetDateTime> from, to;
  steps.imessage = [&](const StepContext& c) -> Result<SourceResult> {
    from = c.from;
    to = c.to;
    return counted(1);
  };
  run(sel);
  EXPECT_TRUE(from);
  EXPECT_FALSE(to);
}

}  // namespace
}  // namespace qm::orchestrator
