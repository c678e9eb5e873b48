// Syncs in sequence over one generated backup, through the sync command with the
// program's own steps, against the service stand-in and a real cache database: what
// one run leaves (ranges, cursors, the ledger) must hold for the next. A window the
// service holds as complete says it holds every message of the chat inside it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/cache_db.h"
#include "db/sqlite.h"
#include "orchestrator/attachment_staging.h"
#include "orchestrator/driver_steps.h"
#include "orchestrator/guid_ledger_filter.h"
#include "orchestrator/sync_commands.h"
#include "support/recording_sink.h"
#include "support/sync_fixture.h"
#include "upload/failed_store.h"

namespace qm::orchestrator {
namespace {

using platform::Json;

constexpr std::int64_t kMacIdOffset = 1'000'000'000;

// Records events and calls "cancel_sync" once, when the first event `when` accepts
// goes out (on the run's own thread, so the run meets it at its next check).
class CancelSyncWhen : public test::RecordingSink {
 public:
  using Pred = std::function<bool(std::string_view, const nlohmann::ordered_json&)>;
  CancelSyncWhen(std::shared_ptr<state::AppState> st, Pred when)
      : st_(std::move(st)), when_(std::move(when)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    RecordingSink::emit(event, payload);
    if (!done_ && when_(event, payload)) done_ = cancel_sync(*st_);
  }

 private:
  std::shared_ptr<state::AppState> st_;
  Pred when_;
  bool done_ = false;
};

class RunSequences : public test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    state->mark_bootstrap_done();
    user = sign_in();
  }

  SyncSummary sync(const std::string& backup, const SyncSourceSelection& sel, SyncMode mode,
                   std::shared_ptr<platform::EventSink> sink = nullptr) {
    return sync_all_sources(sink ? sink : events, state, backup, sel, mode, real_source_steps());
  }
  static SyncSourceSelection phone() {
    SyncSourceSelection s;
    s.imessage = true;
    return s;
  }
  static SyncSourceSelection mac() {
    SyncSourceSelection s;
    s.mac_messages = true;
    return s;
  }

  // The user's iMessage ranges (a copy: a loop over a member of a temporary would
  // outlive it).
  Json ranges() { return stored(user)["imessages"]["ranges"]; }
  // chat -> message ids the service holds for the user.
  std::map<std::string, std::set<std::int64_t>> held() {
    std::map<std::string, std::set<std::int64_t>> out;
    const Json s = stored(user);
    if (!s.contains("imessages")) return out;
    for (const auto& [chat, c] : s["imessages"]["chats"].items())
      for (const auto& m : c["messages"]) out[chat].insert(m["message_id"].get<std::int64_t>());
    return out;
  }
  // Whether the service holds the backup's message `m` (under its phone or its Mac id).
  static bool holds(const std::map<std::string, std::set<std::int64_t>>& h, const Json& m) {
    auto it = h.find(m["conversation"].get<std::string>());
    if (it == h.end()) return false;
    const std::int64_t id = m["id"].get<std::int64_t>() % kMacIdOffset;
    return it->second.count(id) || it->second.count(id + kMacIdOffset);
  }
  // One line per message of `exp` that a window the service holds as complete covers
  // although the service does not hold the message.
  std::vector<std::string> unheld_in_complete_windows(const Json& exp) {
    const auto h = held();
    std::vector<std::string> out;
    for (const auto& r : ranges()) {
      if (r["status"] != "complete") continue;
      const auto from = r["targetFrom"].is_null()
                            ? platform::UtcTime::min()
                            : *platform::parse_rfc3339(r["targetFrom"].get<std::string>());
      const auto to = *platform::parse_rfc3339(r["targetTo"].get<std::string>());
      for (const auto& m : exp["messages"]) {
        if (m["upload"]["phantom"].get<bool>() || m["conversation"] != r["chatRef"]) continue;
        const auto t = *platform::parse_rfc3339(m["date_utc"].get<std::string>());
        if (from <= t && t < to && !holds(h, m))
          out.push_back(r["chatRef"].get<std::string>() + " " + m["date_utc"].get<std::string>());
      }
    }
    return out;
  }
  std::size_t sendable(const Json& exp) {
    std::size_t n = 0;
    for (const auto& m : exp["messages"]) n += !m["upload"]["phantom"].get<bool>();
    return n;
  }
  std::size_t held_count(const Json& exp) {
    const auto h = held();
    std::size_t n = 0;
    for (const auto& m : exp["messages"]) n += !m["upload"]["phantom"].get<bool>() && holds(h, m);
    return n;
  }

  std::string user;
};

// A backfill stopped once the service holds its first batch, then a forward sync to
// its end: the forward sync finds nothing new below the chats' cursors, and must not
// call their windows complete over the history the backfill never sent.
TEST_F(RunSequences, AStoppedBackfillThenAForwardSyncLeaveNoWindowCompleteOverUnsentHistory) {
  const Json exp = generate(dir / "gen", "--seed 61 --messages 1500 --chats 12 --attachments 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const std::size_t all = sendable(exp);
  ASSERT_GT(all, 1000u);

  auto stopper = std::make_shared<CancelSyncWhen>(
      state, [](std::string_view e, const auto&) { return e == "sync-message-event"; });
  const SyncSummary stopped = sync(root, phone(), SyncMode::Backfill, stopper);
  EXPECT_EQ(stopped.imessage.error, "cancelled");
  const std::size_t after_backfill = held_count(exp);
  ASSERT_GE(after_backfill, 500u);
  ASSERT_LT(after_backfill, all);

  const SyncSummary forward = sync(root, phone(), SyncMode::Forward);
  ASSERT_TRUE(forward.imessage.success) << forward.imessage.error.value_or("");
  const auto wrong = unheld_in_complete_windows(exp);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " unsent messages inside complete windows, e.g. "
                             << wrong.front();

  // A backfill to its end sends the rest; every window it closes holds what it says.
  const SyncSummary rest = sync(root, phone(), SyncMode::Backfill);
  ASSERT_TRUE(rest.imessage.success) << rest.imessage.error.value_or("");
  EXPECT_EQ(held_count(exp), all);
  EXPECT_TRUE(unheld_in_complete_windows(exp).empty());
}

// A window whose end lies inside a second, or just after a message dated inside one:
// the run reads every message its closing covers. Dates are stored finer than the second
// (iMessage nanoseconds, WhatsApp fractions); a window closed up to its end must hold
// the messages of the chat before it, each run on an account of its own.
TEST_F(RunSequences, AWindowEndingInsideASecondHoldsEveryMessageBeforeItsEnd) {
  const Json exp = generate(dir / "gen",
                            "--seed 67 --messages 80 --chats 3 --attachments 0 --with-whatsapp "
                            "--wa-messages 80 --wa-chats 2 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  // An iMessage in the middle (its stored date has a fraction of a second: read the file).
  const Json& im = exp["messages"][40];
  ASSERT_FALSE(im["upload"]["phantom"].get<bool>());
  std::int64_t stored_date = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(exp["paths"]["sms_db"].get<std::string>().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT date FROM message WHERE ROWID = ?1", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, im["rowid"].get<std::int64_t>());
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    stored_date = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ASSERT_NE(stored_date % 1'000'000'000, 0) << "the message's date has no fraction";
  const std::int64_t im_second = im["date"].get<std::int64_t>();
  // A WhatsApp message in the middle whose date has a fraction below a half.
  double wa_date = 0;
  std::string wa_id, wa_chat;
  const Json& wa_rows = exp["whatsapp"]["messages"];
  for (std::size_t i = wa_rows.size() / 2; i < wa_rows.size(); ++i) {
    const Json& m = wa_rows[i];
    if (!m["stored_date"].is_number_float() || !m["date"].is_number()) continue;
    const double d = m["stored_date"].get<double>();
    const double frac = d - std::floor(d);
    if (frac < 0.05 || frac > 0.45) continue;
    for (const auto& c : exp["whatsapp"]["upload"])
      for (const auto& u : c["messages"])
        if (u["z_pk"] == m["z_pk"]) {
          wa_id = u["message_id"].get<std::string>();
          wa_chat = c["chat_id"].get<std::string>();
        }
    if (wa_id.empty()) continue;
    wa_date = d + 978'307'200;
    break;
  }
  ASSERT_FALSE(wa_id.empty()) << "no WhatsApp message dated inside a second";
  auto text = [](double unix_seconds) {
    return platform::format_rfc3339_utc(platform::UtcTime(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(unix_seconds * 1e9)))));
  };
  struct Case {
    const char* what;
    std::string to;
  };
  const std::vector<Case> cases = {
      {"an iMessage window ending on the next whole second", text(im_second + 1.0)},
      {"an iMessage window ending inside the message's second", text(im_second + 0.999)},
      {"a WhatsApp window ending half a second into the message's second",
       text(std::floor(wa_date) + 0.5)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user = sign_in("window" + std::to_string(++n) + "@example.com");
    SyncSourceSelection sel = phone();
    sel.whatsapp = true;
    sel.to_date = c.to;
    const SyncSummary s = sync(root, sel, SyncMode::Forward);
    ASSERT_TRUE(s.imessage.success) << s.imessage.error.value_or("");
    ASSERT_TRUE(s.whatsapp.success) << s.whatsapp.error.value_or("");
    const auto wrong = unheld_in_complete_windows(exp);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " unsent messages inside complete windows, e.g. "
                               << wrong.front();
    // WhatsApp messages at their exact stored dates.
    const Json st = stored(user);
    for (const auto& r : st["whatsapp"]["ranges"]) {
      if (r["status"] != "complete" || r["chatRef"] != wa_chat) continue;
      const double to =
          static_cast<double>(platform::parse_rfc3339(r["targetTo"].get<std::string>())
                                  ->time_since_epoch()
                                  .count()) /
          1e9;
      if (wa_date >= to) continue;
      bool held = false;
      for (const auto& m : st["whatsapp"]["chats"][wa_chat]["messages"])
        held = held || m["message_id"] == wa_id;
      EXPECT_TRUE(held) << "WhatsApp message " << wa_id << " inside the window closed up to "
                        << r["targetTo"];
    }
  }
}

// A sync of a recent window whose closing requests fail leaves its windows open and the
// chats' cursors set. The chats' cursors show nothing of the history before the window:
// a forward sync then sends that history, the Mac's store finds every older message of
// its own held or sends it, and the windows close once both sources were read whole.
TEST_F(RunSequences, AnUnclosedWindowClosesLaterWithoutCoveringTheHistoryBeforeIt) {
  const std::string gen = "--seed 62 --messages 160 --chats 4 --attachments 0";
  const Json exp = generate(dir / "phone", gen);
  const Json mac_exp = generate(dir / "mac", "--kind mac-home " + gen);
  const std::string root = exp["paths"]["root"].get<std::string>();
  test::ScopedEnv home("HOME", mac_exp["paths"]["root"].get<std::string>());

  // The window starts after the oldest quarter of the messages.
  std::vector<std::string> dates;
  for (const auto& m : exp["messages"])
    if (!m["upload"]["phantom"].get<bool>()) dates.push_back(m["date_utc"].get<std::string>());
  std::sort(dates.begin(), dates.end());
  ASSERT_GT(dates.size(), 100u);
  const std::string from = dates[dates.size() / 4];
  const auto from_t = *platform::parse_rfc3339(from);
  auto older = [&](const Json& m) {
    return !m["upload"]["phantom"].get<bool>() &&
           *platform::parse_rfc3339(m["date_utc"].get<std::string>()) < from_t;
  };

  // Once the messages are up, every later store request (the closing) is refused.
  SyncSourceSelection windowed = phone();
  windowed.from_date = from;
  auto refuse_closing = std::make_shared<CancelSyncWhen>(
      state, [this](std::string_view e, const nlohmann::ordered_json& p) {
        if (e == "sync-progress" && p["phase"] == "complete")
          service().script("imessages/store", Json::array({{{"status", 422}, {"times", -1}}}));
        return false;
      });
  ASSERT_TRUE(sync(root, windowed, SyncMode::Forward, refuse_closing).imessage.success);
  service().admin("DELETE", "script");
  for (const auto& r : ranges()) ASSERT_EQ(r["status"], "in_progress") << r.dump();

  const SyncSummary forward = sync(root, phone(), SyncMode::Forward);
  ASSERT_TRUE(forward.imessage.success) << forward.imessage.error.value_or("");
  EXPECT_GT(forward.imessage.messages_new, 0u);
  {
    const auto after_forward = held();
    std::size_t older_phone = 0, older_held = 0;
    for (const auto& m : exp["messages"]) {
      if (!older(m)) continue;
      ++older_phone;
      older_held += holds(after_forward, m);
    }
    ASSERT_GT(older_phone, 0u);
    EXPECT_EQ(older_held, older_phone) << "the history before the windowed sync's window";
  }
  const auto wrong = unheld_in_complete_windows(exp);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " unsent messages inside complete windows, e.g. "
                             << wrong.front();
  const SyncSummary from_mac = sync(root, mac(), SyncMode::Forward);
  ASSERT_TRUE(from_mac.mac_messages.success) << from_mac.mac_messages.error.value_or("");
  const auto h = held();
  std::size_t want = 0, got = 0;
  for (const auto& m : mac_exp["messages"]) {
    if (!older(m)) continue;
    ++want;
    got += holds(h, m);
  }
  ASSERT_GT(want, 0u);
  EXPECT_EQ(got, want) << "the Mac's older messages the service never had";
  EXPECT_TRUE(unheld_in_complete_windows(exp).empty());

  // Once the Mac's store, which sits in this home, has been read whole, the phone's next
  // run closes the windowed sync's windows.
  ASSERT_TRUE(sync(root, phone(), SyncMode::Forward).imessage.success);
  EXPECT_TRUE(unheld_in_complete_windows(exp).empty());
  std::size_t closed = 0;
  for (const auto& r : ranges())
    closed += r["status"] == "complete" && r["targetFrom"] != Json(nullptr) &&
              *platform::parse_rfc3339(r["targetFrom"].get<std::string>()) == from_t;
  EXPECT_GT(closed, 0u) << "the windowed sync's windows close once their messages show held";
}

// A message the service refuses as too large even alone: the sync says so (the result
// and the run's record count it), posts no body the service refused again unchanged,
// keeps the message's chat open, and a later sync sends the message once the service
// takes it.
TEST_F(RunSequences, AMessageTooLargeForTheServiceIsSaidAndSentOnceItFits) {
  const Json exp = generate(dir / "phone", "--seed 43 --messages 60 --chats 4 --attachments 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  std::map<std::string, int> per_chat;
  for (const auto& m : exp["messages"])
    if (!m["upload"]["phantom"].get<bool>()) ++per_chat[m["conversation"]];
  const Json* big = nullptr;
  for (const auto& m : exp["messages"]) {
    if (m["text_source"] == "text" && !m["upload"]["phantom"].get<bool>() &&
        per_chat[m["conversation"]] >= 3) {
      big = &m;
      break;
    }
  }
  ASSERT_NE(big, nullptr);
  const std::string big_chat = (*big)["conversation"].get<std::string>();
  {
    auto db = db::Database::open(exp["paths"]["sms_db"].get<std::string>(), db::OpenOptions{});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("UPDATE message SET text = '" + std::string(30000, 'z') +
                         "' WHERE ROWID = " + std::to_string((*big)["id"].get<std::int64_t>())));
  }
  auto records = [&] {
    state->background->join_all();  // the record's push
    state->background = std::make_shared<platform::TaskSpawner>();
    const Json s = stored(user);
    return s.contains("runs") ? s["runs"] : Json::array();
  };

  service().config(Json{{"max_body_bytes", 20000}});
  const SyncSummary first = sync(root, phone(), SyncMode::Forward);
  ASSERT_TRUE(first.imessage.success) << first.imessage.error.value_or("");
  EXPECT_EQ(first.imessage.messages_left_out, 1u);
  EXPECT_EQ(first.imessage.messages_new + 1, first.imessage.messages_synced);
  Json runs = records();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["sources"][0]["messagesLeftOut"], 1);
  EXPECT_FALSE(holds(held(), *big));
  EXPECT_EQ(held_count(exp) + 1, sendable(exp));
  for (const auto& req : service().requests("imessages/store"))
    EXPECT_EQ(req["occurrence"], 0) << "a body posted again unchanged: " << req["status"];
  for (const auto& r : ranges()) {
    if (r["chatRef"] == big_chat) {
      EXPECT_EQ(r["status"], "in_progress") << r.dump();
    }
  }
  EXPECT_FALSE(stored(user)["imessages"]["chats"][big_chat]["sync_complete"].get<bool>());
  EXPECT_TRUE(unheld_in_complete_windows(exp).empty());

  service().config(Json{{"max_body_bytes", 104857600}});
  const SyncSummary second = sync(root, phone(), SyncMode::Forward);
  ASSERT_TRUE(second.imessage.success) << second.imessage.error.value_or("");
  EXPECT_EQ(second.imessage.messages_left_out, 0u);
  EXPECT_TRUE(holds(held(), *big)) << "the message left out is sent once it fits";
  EXPECT_EQ(held_count(exp), sendable(exp));
  runs = records();
  ASSERT_EQ(runs.size(), 2u);
  int said = 0;
  for (const auto& r : runs) said += r["sources"][0].contains("messagesLeftOut");
  EXPECT_EQ(said, 1) << "only the first run left a message out";
  EXPECT_TRUE(stored(user)["imessages"]["chats"][big_chat]["sync_complete"].get<bool>());
  EXPECT_TRUE(unheld_in_complete_windows(exp).empty());
}

// A backfill reads only what lies below the oldest message the service holds of the
// whole account. After a run of some chats or of a recent window, the other chats'
// newer messages are above that cut-off and were never sent: the backfill must not
// close their windows nor mark those chats complete. A forward sync to its end then
// sends them and closes what it shows held.
TEST_F(RunSequences, ABackfillAfterARunOfPartOfTheHistoryCompletesOnlyWhatTheServiceHolds) {
  const Json exp = generate(dir / "gen", "--seed 66 --messages 240 --chats 6 --attachments 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  const std::size_t all = sendable(exp);
  std::vector<std::string> dates;
  std::set<std::string> chats;
  for (const auto& m : exp["messages"]) {
    if (m["upload"]["phantom"].get<bool>()) continue;
    dates.push_back(m["date_utc"].get<std::string>());
    chats.insert(m["conversation"].get<std::string>());
  }
  std::sort(dates.begin(), dates.end());
  ASSERT_GT(chats.size(), 2u);
  struct Case {
    const char* name;
    SyncSourceSelection first;
  };
  std::vector<Case> cases = {{"a run of one chat", phone()}, {"a recent window", phone()}};
  cases[0].first.imessage_chat_ids = std::vector<std::string>{*chats.begin()};
  cases[1].first.from_date = dates[dates.size() / 2];
  cases[1].first.to_date = dates[dates.size() * 3 / 4];
  // The chats the service holds as complete although it lacks a message of theirs.
  auto marked_but_unsent = [&] {
    std::set<std::string> out;
    const auto h = held();
    Json st = stored(user);
    for (const auto& m : exp["messages"]) {
      if (m["upload"]["phantom"].get<bool>() || holds(h, m)) continue;
      const Json& chat = st["imessages"]["chats"][m["conversation"].get<std::string>()];
      if (chat.is_object() && chat.value("sync_complete", false))
        out.insert(m["conversation"].get<std::string>());
    }
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user = sign_in("case" + std::to_string(++n) + "@example.com");
    const SyncSummary part = sync(root, c.first, SyncMode::Forward);
    ASSERT_TRUE(part.imessage.success) << part.imessage.error.value_or("");
    ASSERT_GT(held_count(exp), 0u);
    ASSERT_LT(held_count(exp), all);
    const std::set<std::string> marked_after_part = marked_but_unsent();

    const SyncSummary back = sync(root, phone(), SyncMode::Backfill);
    ASSERT_TRUE(back.imessage.success) << back.imessage.error.value_or("");
    ASSERT_LT(held_count(exp), all) << "the newer messages of the other chats are still unsent";
    auto wrong = unheld_in_complete_windows(exp);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " unsent messages inside complete windows, e.g. "
                               << wrong.front();
    // The chats marked complete that lack a message of theirs: the backfill adds none
    // (a windowed run marks the chats whose window it sent whole).
    const std::set<std::string> now_marked = marked_but_unsent();
    for (const auto& chat : now_marked)
      EXPECT_TRUE(marked_after_part.count(chat)) << chat << " marked complete by the backfill";

    const SyncSummary forward = sync(root, phone(), SyncMode::Forward);
    ASSERT_TRUE(forward.imessage.success) << forward.imessage.error.value_or("");
    EXPECT_EQ(held_count(exp), all);
    // Every chat's whole history is closed once all of it is held.
    std::set<std::string> closed;
    for (const auto& r : ranges())
      if (r["status"] == "complete" && r["targetFrom"] == "1980-01-01T00:00:00+00:00")
        closed.insert(r["chatRef"].get<std::string>());
    EXPECT_EQ(closed, chats);
  }
}

// Ann's session ends while her iMessage source runs and Bob signs in: the rest of
// her run stops, and nothing of it reaches Bob's account or his local state.
TEST_F(RunSequences, ARunStaysWithTheAccountThatStartedIt) {
  const std::string gen = "--seed 63 --messages 120 --chats 4 --attachments 0";
  const Json exp = generate(dir / "phone", gen + " --with-whatsapp --wa-messages 60 --wa-chats 3");
  const Json mac_exp = generate(dir / "mac", "--kind mac-home " + gen);
  const std::string root = exp["paths"]["root"].get<std::string>();
  test::ScopedEnv home("HOME", mac_exp["paths"]["root"].get<std::string>());
  const std::string ann = user;
  std::string bob;
  auto switch_accounts = std::make_shared<CancelSyncWhen>(
      state, [&](std::string_view e, const nlohmann::ordered_json&) {
        if (e != "sync-message-event" || !bob.empty()) return false;
        state->auth->handle_unauthorized(*state->session, auth::SessionExpiredReason::Expired);
        bob = sign_in("bob@example.com");
        return false;
      });
  SyncSourceSelection sel = phone();
  sel.mac_messages = true;
  sel.whatsapp = true;
  const SyncSummary s = sync(root, sel, SyncMode::Forward, switch_accounts);
  ASSERT_FALSE(bob.empty()) << "the iMessage source stored nothing";

  EXPECT_GT(held_count(exp), 0u) << "Ann's messages went to Ann";
  for (const SourceResult* r : {&s.mac_messages, &s.whatsapp}) {
    EXPECT_TRUE(r->attempted);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "Auth: No active session");
  }
  // Nothing stored, received or flagged under Bob (a user the service holds no data
  // of is absent from its state).
  Json b = stored(bob);
  for (const char* source : {"imessages", "whatsapp"}) {
    EXPECT_TRUE(b[source]["chats"].empty()) << source << ": " << b[source]["chats"].dump();
    EXPECT_TRUE(b[source]["ranges"].empty()) << source << ": " << b[source]["ranges"].dump();
    EXPECT_TRUE(b["received"][source]["messages"].empty()) << source;
  }
  const Json users = service().admin("GET", "users");
  for (const auto& u : users["users"])
    if (u["id"] == bob) {
      EXPECT_TRUE(u["sync_complete"].empty()) << u.dump();
    }
  auto ledger = open_guid_ledger_for(bob);
  ASSERT_TRUE(ledger.has_value());
  EXPECT_EQ(ledger->mac_cursor().value_or(-1), 0);
  auto rows = ledger->user_rows(10);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(*rows && (*rows)->empty());
}

// The history flag of the WhatsApp source says false while a backfill sends and true
// once it has sent everything; a backfill of a history already complete leaves it.
TEST_F(RunSequences, TheWhatsAppBackfillHoldsTheHistoryFlagOpenWhileItSends) {
  const Json exp = generate(dir / "phone",
                            "--seed 64 --messages 20 --chats 3 --attachments 0 --with-whatsapp "
                            "--wa-messages 80 --wa-chats 3 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  SyncSourceSelection sel;
  sel.whatsapp = true;
  auto posts = [&] {
    std::vector<bool> out;
    for (const auto& r : service().requests("whatsapp/sync_complete"))
      out.push_back(r["json"]["is_complete"].get<bool>());
    service().admin("DELETE", "requests");
    return out;
  };
  ASSERT_TRUE(sync(root, sel, SyncMode::Backfill).whatsapp.success);
  EXPECT_EQ(posts(), (std::vector<bool>{false, true}));
  ASSERT_TRUE(sync(root, sel, SyncMode::Backfill).whatsapp.success);
  EXPECT_EQ(posts(), (std::vector<bool>{true})) << "already complete: no false at the start";
}

// Another account's run ends with its own retry queue empty: the staged files the
// first account's queue still names stay for that account's next run.
TEST_F(RunSequences, AnotherAccountsRunKeepsTheFilesTheFirstAccountsRetriesNeed) {
  const auto staging = *attachments_staging_dir();
  test::write_file(staging / "7_photo.jpg", "copy of a photo");
  auto store = upload::FailedAttachmentStore::open(cache_db());
  ASSERT_TRUE(store.has_value());
  upload::FailedAttachment row;
  row.attachment_id = 7;
  row.message_id = 7;
  row.chat_id = "chat";
  row.file_path = (staging / "7_photo.jpg").string();
  row.filename = "7_photo.jpg";
  row.backup_path = "/backup";
  auto ann = store->scoped(user);
  ASSERT_TRUE(ann.save_failed({row}));

  cleanup_attachments_dir();
  EXPECT_TRUE(std::filesystem::exists(staging / "7_photo.jpg"));
  ASSERT_TRUE(ann.remove_succeeded({{"/backup", 7}}));
  cleanup_attachments_dir();
  EXPECT_FALSE(std::filesystem::exists(staging)) << "nothing waits any more";
}

// A retry queue that cannot be counted may still name the staged files: they stay.
TEST_F(RunSequences, StagedFilesStayWhenTheRetryQueueCannotBeCounted) {
  const auto staging = *attachments_staging_dir();
  test::write_file(staging / "7_photo.jpg", "copy of a photo");
  {
    auto db = db::open_cache_db(cache_db(), "test");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        db->exec("DROP TABLE IF EXISTS failed_attachments;"
                 "CREATE VIEW failed_attachments AS SELECT 1 AS unreadable"));
  }
  cleanup_attachments_dir();
  EXPECT_TRUE(std::filesystem::exists(staging / "7_photo.jpg"));
}

// A message row that cannot be read (an identifier that is no text), in the phone's
// sms.db and in its WhatsApp store, is counted in each source's result of the run.
TEST_F(RunSequences, UnreadableMessageRowsAreCountedInEachSourcesResult) {
  const Json exp = generate(dir / "gen",
                            "--seed 68 --messages 30 --chats 3 --attachments 0 --with-whatsapp "
                            "--wa-messages 30 --wa-chats 2 --wa-media 0");
  const std::string root = exp["paths"]["root"].get<std::string>();
  auto exec = [](const std::string& file, const std::string& sql) {
    auto db = db::Database::open(file, db::OpenOptions{});
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec(sql)) << sql;
  };
  std::int64_t rowid = 0;
  for (const auto& m : exp["messages"])
    if (!m["upload"]["phantom"].get<bool>() && rowid == 0) rowid = m["rowid"].get<std::int64_t>();
  ASSERT_NE(rowid, 0);
  exec(exp["paths"]["sms_db"].get<std::string>(),
       "UPDATE message SET guid = CAST(X'67FF' AS TEXT) WHERE ROWID = " + std::to_string(rowid));
  const std::string wa_id = exp["whatsapp"]["file_id"].get<std::string>();
  const std::int64_t z_pk = exp["whatsapp"]["upload"][0]["messages"][0]["z_pk"].get<std::int64_t>();
  exec(root + "/" + wa_id.substr(0, 2) + "/" + wa_id,
       "UPDATE ZWAMESSAGE SET ZSTANZAID = CAST(X'53FF' AS TEXT) WHERE Z_PK = " +
           std::to_string(z_pk));

  SyncSourceSelection sel = phone();
  sel.whatsapp = true;
  const SyncSummary s = sync(root, sel, SyncMode::Forward);
  ASSERT_TRUE(s.imessage.success) << s.imessage.error.value_or("");
  ASSERT_TRUE(s.whatsapp.success) << s.whatsapp.error.value_or("");
  EXPECT_EQ(s.imessage.messages_unreadable, 1u);
  EXPECT_EQ(s.whatsapp.messages_unreadable, 1u);
}

}  // namespace
}  // namespace qm::orchestrator
