// Syncs in sequence over a phone's first backup, a later backup of the same phone (newer
// messages, WhatsApp rows that reached the phone late) and the Mac's store beside them
// (messages the phone lacks, in its chats and in chats of its own, and phone messages it
// lacks), through the sync command with the program's own steps, against the service
// stand-in and a real cache database. After each step a window the service holds as
// complete covers only messages the account holds that a source could hold then, and no
// message is held twice; at the end nothing is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orchestrator/driver_steps.h"
#include "orchestrator/run_support.h"
#include "orchestrator/sync_commands.h"
#include "support/sync_fixture.h"

namespace qm::orchestrator {
namespace {

using platform::Json;
namespace fs = std::filesystem;

constexpr double kAppleEpoch = 978'307'200;

// Every message of the three stores, by what identifies it across them.
struct World {
  struct Im {
    std::string chat;
    std::int64_t at = 0;  // Unix seconds (to the second, as the readers date them)
    std::set<std::int64_t> ids;
    bool uploadable = false;
    bool first = false, later = false, mac = false;  // in the first backup, the later, the Mac's
    bool late = false;  // reached the phone after its first backup, dated inside its history
  };
  struct Wa {
    std::string chat;
    double at = 0;         // Unix seconds to the fraction
    std::int64_t key = 0;  // its row's key (Z_PK)
    bool first = false;
    bool late = false;  // reached the phone late: a new key dated inside older history
  };
  std::map<std::string, Im> im;  // by GUID
  std::map<std::string, Wa> wa;  // by message id
  std::string first_taken, later_taken;
};

World world(const Json& first, const Json& later, const Json& mac) {
  World w;
  auto add = [&](const Json& exp, bool World::Im::*in) {
    for (const auto& m : exp["messages"]) {
      World::Im& x = w.im[m["guid"].get<std::string>()];
      x.chat = m["conversation"].get<std::string>();
      x.at = m["date"].get<std::int64_t>();
      x.ids.insert(m["id"].get<std::int64_t>());
      x.uploadable = x.uploadable || !m["upload"]["phantom"].get<bool>();
      x.late = x.late || m["odd"] == "late arrival";
      x.*in = true;
    }
  };
  add(first, &World::Im::first);
  add(later, &World::Im::later);
  add(mac, &World::Im::mac);
  auto wa_of = [](const Json& exp) {
    std::map<std::int64_t, const Json*> rows;
    for (const auto& m : exp["whatsapp"]["messages"]) rows[m["z_pk"].get<std::int64_t>()] = &m;
    return rows;
  };
  const auto rows = wa_of(later);
  for (const auto& c : later["whatsapp"]["upload"]) {
    for (const auto& u : c["messages"]) {
      World::Wa& x = w.wa[u["message_id"].get<std::string>()];
      x.chat = c["chat_id"].get<std::string>();
      const Json& row = *rows.at(u["z_pk"].get<std::int64_t>());
      x.at = row["stored_date"].get<double>() + kAppleEpoch;
      x.key = u["z_pk"].get<std::int64_t>();
      x.late = row["odd"] == "late arrival";
    }
  }
  for (const auto& c : first["whatsapp"]["upload"])
    for (const auto& u : c["messages"]) w.wa.at(u["message_id"].get<std::string>()).first = true;
  w.first_taken = first["backup"]["taken_at"].get<std::string>();
  w.later_taken = later["backup"]["taken_at"].get<std::string>();
  return w;
}

class SourcesAndBackups : public test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    state->mark_bootstrap_done();
    user = sign_in();
  }

  // The three stores of seed `seed`: the first backup, the later one, the Mac's home
  // (HOME points at it for the Mac runs).
  void make(int seed, const std::string& wa_later = "--wa-newer 4 --wa-late 5",
            const std::string& im_later = "") {
    const std::string common =
        "--seed " + std::to_string(seed) + " --messages 150 --chats 5 --attachments 0 --newer 8";
    const std::string wa =
        " --with-whatsapp --wa-messages 60 --wa-chats 3 --wa-media 0 " + wa_later;
    first = generate(dir / "first", common + wa + " " + im_later + " --before-newer");
    later = generate(dir / "later", common + wa + " " + im_later);
    mac = generate(dir / "mac",
                   common + " --kind mac-home --mac-lacks 9 --mac-extra 8 --mac-only-messages 6");
    w = world(first, later, mac);
    home.emplace("HOME", mac["paths"]["root"].get<std::string>());
  }
  std::string root(const Json& exp) { return exp["paths"]["root"].get<std::string>(); }

  // Puts the phone's backup `exp` into the backup folder (the one the program makes in the
  // home), where the same phone's backup made before is replaced, as a new backup does.
  void place(Json& exp) {
    const fs::path folder = fs::path(std::getenv("HOME")) / "Quillmark";
    const fs::path to = folder / fs::path(root(exp)).filename();
    fs::create_directories(folder);
    if (fs::exists(to)) fs::rename(to, dir / ("set-aside-" + std::to_string(++set_aside)));
    fs::rename(root(exp), to);
    exp["paths"]["root"] = to.string();
  }
  // The windows complete now (chat, from, to), of either source.
  std::set<std::string> complete_windows() {
    std::set<std::string> out;
    const Json s = stored(user);
    for (const char* source : {"imessages", "whatsapp"})
      for (const auto& r : s[source]["ranges"])
        if (r["status"] == "complete") out.insert(window_name(r));
    return out;
  }
  static std::string window_name(const Json& r) {
    return r["chatRef"].get<std::string>() + " [" + r["targetFrom"].dump() + ", " +
           r["targetTo"].dump() + ")";
  }
  // A sync of the phone's iMessages alone whose message stores the service answers as
  // `store` says (a script of the stand-in), which must fail.
  void phone_run_failing(const Json& backup, const Json& store) {
    service().script("imessages/store", store);
    SyncSourceSelection phone;
    phone.imessage = true;
    const SyncSummary s = sync_all_sources(events, state, root(backup), phone, SyncMode::Forward,
                                           real_source_steps());
    EXPECT_FALSE(s.imessage.success);
    service().admin("DELETE", "script");
  }
  // Every message of the Mac's store the service lacks.
  std::vector<std::string> mac_messages_missing() {
    std::vector<std::string> out;
    const auto h = held_im();
    for (const auto& [guid, m] : w.im)
      if (m.mac && m.uploadable && !im_held(m, h)) out.push_back(guid);
    return out;
  }
  // A sync of the Mac's store alone, as the interface asks for it.
  SyncSummary sync_mac_alone() {
    SyncSourceSelection s;
    s.mac_messages = true;
    const SyncSummary r = sync_all_sources(events, state, "mac://messages", s, SyncMode::Forward,
                                           real_source_steps());
    EXPECT_TRUE(r.mac_messages.success) << r.mac_messages.error.value_or("");
    return r;
  }

  SyncSummary sync(const Json& backup, bool phone, bool mac_store, bool whatsapp,
                   SyncMode mode = SyncMode::Forward) {
    SyncSourceSelection s;
    s.imessage = phone;
    s.mac_messages = mac_store;
    s.whatsapp = whatsapp;
    const SyncSummary r =
        sync_all_sources(events, state, root(backup), s, mode, real_source_steps());
    for (const SourceResult* x : {&r.imessage, &r.mac_messages, &r.whatsapp}) {
      if (x->attempted) {
        EXPECT_TRUE(x->success) << x->error.value_or("");
      }
    }
    return r;
  }

  // What the service holds: iMessage ids per chat, WhatsApp ids per chat.
  std::map<std::string, std::set<std::int64_t>> held_im() {
    std::map<std::string, std::set<std::int64_t>> out;
    const Json s = stored(user);
    for (const auto& [chat, c] : s["imessages"]["chats"].items())
      for (const auto& m : c["messages"]) out[chat].insert(m["message_id"].get<std::int64_t>());
    return out;
  }
  std::map<std::string, std::set<std::string>> held_wa() {
    std::map<std::string, std::set<std::string>> out;
    const Json s = stored(user);
    for (const auto& [chat, c] : s["whatsapp"]["chats"].items())
      for (const auto& m : c["messages"]) out[chat].insert(m["message_id"].get<std::string>());
    return out;
  }
  static bool im_held(const World::Im& m, const std::map<std::string, std::set<std::int64_t>>& h) {
    auto it = h.find(m.chat);
    if (it == h.end()) return false;
    for (std::int64_t id : m.ids)
      if (it->second.count(id)) return true;
    return false;
  }

  // One line per message a complete window claims although the account lacks it, of the
  // messages a source the person syncs could hold now (the phone's backup: `phone_later`
  // or the first; the Mac's store, with `mac_synced`). A WhatsApp row that reached the
  // phone late is claimed only by windows ending after the first backup was made: one
  // closed before it arrived says nothing of it; nor does an iMessage window complete
  // before the later backup was made (`before_later`) of the iMessages it brought late.
  std::vector<std::string> claimed_but_absent(bool phone_later, bool mac_synced) {
    std::vector<std::string> out;
    const Json s = stored(user);
    const auto him = held_im();
    const auto hwa = held_wa();
    const double first_taken = seconds(w.first_taken);
    for (const char* source : {"imessages", "whatsapp"}) {
      for (const auto& r : s[source]["ranges"]) {
        if (r["status"] != "complete") continue;
        const std::string chat = r["chatRef"].get<std::string>();
        const double from = r["targetFrom"].is_null() ? -1e18 : seconds(r["targetFrom"]);
        const double to = seconds(r["targetTo"]);
        if (std::string(source) == "imessages") {
          for (const auto& [guid, m] : w.im) {
            const bool holdable = (mac_synced && m.mac) || (phone_later ? m.later : m.first);
            if (m.chat != chat || !m.uploadable || !holdable) continue;
            if (m.late && before_later.count(window_name(r))) continue;
            const double at = static_cast<double>(m.at);
            if (at < from || at >= to || im_held(m, him)) continue;
            out.push_back("iMessage " + guid + " of " + chat + " in [" + r["targetFrom"].dump() +
                          ", " + r["targetTo"].dump() + ")");
          }
        } else {
          for (const auto& [id, m] : w.wa) {
            if (m.chat != chat || !(phone_later || m.first)) continue;
            if (m.late && to <= first_taken) continue;
            if (m.at < from || m.at >= to) continue;
            if (hwa.count(chat) && hwa.at(chat).count(id)) continue;
            out.push_back("WhatsApp " + id + " of " + chat + " in [" + r["targetFrom"].dump() +
                          ", " + r["targetTo"].dump() + ")");
          }
        }
      }
    }
    return out;
  }
  // Messages held under both their phone and their Mac id.
  std::vector<std::string> held_twice() {
    std::vector<std::string> out;
    const auto h = held_im();
    for (const auto& [guid, m] : w.im) {
      int n = 0;
      for (const auto& [chat, ids] : h)
        for (std::int64_t id : m.ids) n += ids.count(id) > 0;
      if (n > 1) out.push_back(guid);
    }
    return out;
  }
  // Messages a synced source holds that the account lacks (`phone_later`: the later
  // backup).
  std::vector<std::string> missing(bool phone_later, bool mac_synced, bool whatsapp) {
    std::vector<std::string> out;
    const auto him = held_im();
    for (const auto& [guid, m] : w.im)
      if (m.uploadable && ((mac_synced && m.mac) || (phone_later ? m.later : m.first)) &&
          !im_held(m, him))
        out.push_back("iMessage " + guid + " of " + m.chat);
    if (!whatsapp) return out;
    const auto hwa = held_wa();
    for (const auto& [id, m] : w.wa)
      if ((phone_later || m.first) && !(hwa.count(m.chat) && hwa.at(m.chat).count(id)))
        out.push_back("WhatsApp " + id + (m.late ? " (late)" : ""));
    return out;
  }
  static double seconds(const Json& rfc3339) {
    return static_cast<double>(
               platform::parse_rfc3339(rfc3339.get<std::string>())->time_since_epoch().count()) /
           1e9;
  }
  static double seconds(const std::string& rfc3339) { return seconds(Json(rfc3339)); }

  // Every check of a step; `when` names it.
  void expect_sound(const std::string& when, bool phone_later, bool mac_synced = true) {
    const auto claimed = claimed_but_absent(phone_later, mac_synced);
    EXPECT_TRUE(claimed.empty()) << when << ": " << claimed.size()
                                 << " messages inside complete windows the account lacks, e.g. "
                                 << claimed.front();
    const auto twice = held_twice();
    EXPECT_TRUE(twice.empty()) << when << ": " << twice.size() << " messages held twice, e.g. "
                               << twice.front();
  }

  std::string user;
  Json first, later, mac;
  World w;
  std::optional<test::ScopedEnv> home;
  std::set<std::string> before_later;
  int set_aside = 0;
};

// One forward sync of the phone's first backup and the Mac's store, whose newest
// messages came after that backup: the phone's run closes nothing past its backup, so the
// Mac's newer messages go up.
TEST_F(SourcesAndBackups, MacMessagesNewerThanThePhoneBackupGoUp) {
  make(71);
  std::size_t newer_on_mac = 0;
  for (const auto& [guid, m] : w.im) newer_on_mac += m.mac && !m.first && m.uploadable;
  ASSERT_GT(newer_on_mac, 5u);
  sync(first, true, true, false);
  expect_sound("one sync of both", false);
  const auto lacking = missing(false, true, false);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// A backup shows the phone's messages up to when it was made: no window closed over it
// reaches past that, so a later backup's newer messages lie in no complete window. After
// that later backup, a run of the Mac's store alone closes no window over the phone's
// messages it does not have, and the phone's run of that backup then sends them.
TEST_F(SourcesAndBackups, NoWindowReachesPastWhatItsSourceShowsAndTheMacClosesNoneOverThePhone) {
  make(72);
  std::size_t phone_only_newer = 0;
  for (const auto& [guid, m] : w.im) phone_only_newer += m.later && !m.first && !m.mac;
  ASSERT_GT(phone_only_newer, 0u);
  sync(first, true, true, true);
  expect_sound("the first backup and the Mac", false);
  expect_sound("the first backup and the Mac, once the later backup is made", true);
  sync(later, false, true, false);
  expect_sound("the Mac alone, the later backup made", true);
  sync(later, true, false, true);
  expect_sound("the later backup alone", true);
  const auto lacking = missing(true, true, true);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
  // Nothing more to send: every window of theirs closes in the end.
  sync(later, true, true, true);
  expect_sound("both again", true);
}

// A chat whose newest held message came from the Mac's store, and a window of it closed up
// to the run's clock (as runs of earlier versions closed them): the phone's messages of a
// later backup in that window still go up. The Mac's ids say nothing of the phone's, nor
// does a window the Mac may have closed.
TEST_F(SourcesAndBackups, APhonesNewerMessagesGoUpInAChatWhoseNewestHeldCameFromTheMac) {
  make(76);
  // A chat with messages only the Mac has, a newer message only the phone has, and no
  // newer message both have (which would tie the chat to the Mac's rows in the ledger).
  std::string chat;
  for (const auto& [guid, m] : w.im) {
    if (!(m.later && !m.first && !m.mac)) continue;
    bool mac_only = false, shared_newer = false;
    for (const auto& [g2, o] : w.im) {
      if (o.chat != m.chat) continue;
      mac_only = mac_only || (o.mac && !o.later);
      shared_newer = shared_newer || (o.mac && o.later && !o.first);
    }
    if (mac_only && !shared_newer) chat = m.chat;
  }
  ASSERT_FALSE(chat.empty()) << "no such chat in this fixture";
  sync(first, true, true, false);
  // The chat's window closed up to an hour from now.
  RunContext c;
  c.events = events;
  c.state = state;
  c.user = bind_run_user(*state, user);
  c.clock = clock;
  const upload::ImSyncRange old{platform::format_rfc3339_utc(clock->now() + std::chrono::hours(1)),
                                "1980-01-01T00:00:00+00:00", true};
  parse::ConversationUpload closing;
  closing.chat_id = chat;
  closing.name = "closed";
  ASSERT_TRUE(make_uploader(c).upload_messages<parse::ConversationUpload>(
      {closing}, 0, old, platform::CancellationToken()));
  sync(later, true, false, false);
  const auto h = held_im();
  for (const auto& [guid, m] : w.im) {
    if (m.chat == chat && m.later && m.uploadable) {
      EXPECT_TRUE(im_held(m, h)) << "message " << guid << " of " << chat;
    }
  }
}

// The phone's run of a sync fails before it stored anything: the Mac's run after it sends
// the messages the Mac holds, but closes no window over the phone's messages the Mac does
// not have; the next sync sends those, and nothing twice.
TEST_F(SourcesAndBackups, AMacRunClosesNothingWhileThePhonesRunHasNotGoneThrough) {
  make(75);
  service().script(
      "imessages/store",
      Json::array({{{"status", 422}, {"body", {{"detail", "refused"}}}, {"times", 1}}}));
  SyncSourceSelection both;
  both.imessage = true;
  both.mac_messages = true;
  const SyncSummary s =
      sync_all_sources(events, state, root(first), both, SyncMode::Forward, real_source_steps());
  service().admin("DELETE", "script");
  EXPECT_FALSE(s.imessage.success);
  ASSERT_TRUE(s.mac_messages.success) << s.mac_messages.error.value_or("");
  expect_sound("the Mac after the phone's refused store", false);
  sync(first, true, true, false);
  expect_sound("both after that", false);
  const auto lacking = missing(false, true, false);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// A phone run of the later backup stopped once the service stored its messages but
// before it heard the answer (so before its ledger rows were written): the Mac's run after
// it sends none of those messages a second time under the Mac's ids; the phone's next run
// sends them again under the phone's (the service keeps one of each), and then the
// windows close.
TEST_F(SourcesAndBackups, AStoreLeftUnansweredKeepsTheOtherSourceFromSendingItAgain) {
  make(73);
  sync(first, true, false, false);
  phone_run_failing(later, Json::array({{{"action", "drop"}, {"process", true}, {"times", -1}}}));
  std::size_t newer_held = 0;
  const auto h = held_im();
  for (const auto& [guid, m] : w.im) newer_held += m.later && !m.first && im_held(m, h);
  ASSERT_GT(newer_held, 0u) << "the service kept none of the newer messages";
  sync(later, false, true, false);
  expect_sound("the Mac after the unanswered phone store", true);
  sync(later, true, true, false);
  expect_sound("both after that", true);
  const auto lacking = missing(true, true, false);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// WhatsApp rows that reached the phone late (new keys dated inside history a window
// already closed) go up with the later backup's forward run; a backfill of that backup
// before it closes no window over them (nor over the newer iMessages it left out).
TEST_F(SourcesAndBackups, LateWhatsAppRowsOfALaterBackupGoUpAndHoldWindowsOpen) {
  make(74, "--wa-late 5");
  std::size_t late = 0;
  for (const auto& [id, m] : w.wa) late += m.late;
  ASSERT_GT(late, 0u);
  sync(first, true, false, true);
  expect_sound("the first backup", false, false);
  sync(later, true, false, true, SyncMode::Backfill);
  expect_sound("a backfill of the later backup", true, false);
  sync(later, true, false, true);
  expect_sound("a forward run of the later backup", true, false);
  const auto lacking = missing(true, false, true);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// Two rows reach the phone late in one chat, dated in history closed before; a window of
// the later backup around the one with the higher key is synced first. The other row,
// below that key yet above every key the closed window was sent with, still goes up with
// the next forward run, and no window closes over it before.
TEST_F(SourcesAndBackups, ALateWhatsAppRowBelowTheKeyOfAWindowSentAfterItStillGoesUp) {
  make(74, "--wa-late 8");
  const World::Wa* top = nullptr;
  std::size_t others = 0;
  for (const auto& [id, m] : w.wa) {
    if (!m.late) continue;
    std::size_t below = 0;
    for (const auto& [id2, o] : w.wa)
      below += o.late && o.chat == m.chat && o.key < m.key && std::floor(o.at) != std::floor(m.at);
    if (below > others) {
      top = &m;
      others = below;
    }
  }
  ASSERT_NE(top, nullptr) << "no chat with two late rows in this fixture";
  sync(first, true, false, true);
  expect_sound("the first backup", false, false);
  SyncSourceSelection window;
  window.whatsapp = true;
  window.whatsapp_chat_ids = std::vector<std::string>{top->chat};
  window.from_date = platform::format_rfc3339_utc(
      platform::UtcTime(std::chrono::seconds(static_cast<std::int64_t>(std::floor(top->at)))));
  window.to_date = platform::format_rfc3339_utc(
      platform::UtcTime(std::chrono::seconds(static_cast<std::int64_t>(std::floor(top->at)) + 1)));
  const SyncSummary s =
      sync_all_sources(events, state, root(later), window, SyncMode::Forward, real_source_steps());
  ASSERT_TRUE(s.whatsapp.success) << s.whatsapp.error.value_or("");
  expect_sound("a window of the later backup around the late row with the higher key", true, false);
  sync(later, true, false, true);
  expect_sound("a forward run of the later backup", true, false);
  const auto lacking = missing(true, false, true);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// The phone's backup lies in the backup folder and no run has read it yet: a run of the
// Mac's store alone, whose chats lack some of the phone's messages, closes no window over
// them; the phone's runs then send them, and the windows close once both were read.
TEST_F(SourcesAndBackups, AMacRunBeforeThePhonesFirstClosesNothingOverTheBackupBesideIt) {
  make(77);
  place(first);
  sync_mac_alone();
  expect_sound("the Mac alone, the phone's backup beside it", false);
  sync(first, true, false, false);
  expect_sound("the phone after that", false);
  sync(first, true, false, false, SyncMode::Backfill);
  expect_sound("a backfill of the phone", false);
  const auto lacking = missing(false, true, false);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
  sync_mac_alone();
  sync(first, true, false, false);
  expect_sound("each once more", false);
  EXPECT_FALSE(complete_windows().empty()) << "once both were read whole, windows close";
}

// The Mac's store lies in the home and has never been read: a run of the phone alone
// closes no window over the messages only the Mac has.
TEST_F(SourcesAndBackups, APhoneRunBeforeTheMacsStoreWasReadClosesNothingOverIt) {
  make(78);
  std::size_t mac_only = 0;
  for (const auto& [guid, m] : w.im) mac_only += m.mac && !m.later && m.uploadable;
  ASSERT_GT(mac_only, 0u);
  sync(first, true, false, false);
  expect_sound("the phone alone, the Mac's store in the home", false);
  EXPECT_TRUE(complete_windows().empty());
  sync_mac_alone();
  expect_sound("the Mac after that", false);
  const auto lacking = missing(false, true, false);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// The phone's read was of its first backup; a later backup of it brings messages dated
// inside that read's window (late deliveries) that no run has sent. A run of the Mac's
// store alone then closes no window over them: the read it knows of the phone was of
// another backup. The phone's run of the later backup sends them.
TEST_F(SourcesAndBackups, AMacRunTrustsNoReadOfABackupThatHasSinceBeenMadeAnew) {
  make(79, "--wa-newer 4", "--late 6");
  std::size_t late = 0;
  for (const auto& [guid, m] : w.im) late += m.late && m.uploadable;
  ASSERT_GT(late, 0u);
  place(first);
  sync(first, true, false, false);
  expect_sound("the phone's first backup", false);
  before_later = complete_windows();
  place(later);
  sync_mac_alone();
  expect_sound("the Mac alone, the later backup made", true);
  sync(later, true, false, false);
  expect_sound("the phone's later backup", true);
  sync_mac_alone();
  sync(later, true, false, false);
  expect_sound("each once more", true);
  const auto lacking = missing(true, true, false);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// The phone's first run ever stores its messages and is cut off before the answer (no
// ledger row yet, only the note of the store): the Mac's run after it sends none of them a
// second time under the Mac's ids and says how many it left for the phone; the phone's
// next run sends them, and nothing is held twice or missing.
TEST_F(SourcesAndBackups, AMacRunAfterTheFirstPhoneRunWasCutOffSendsNothingTwice) {
  make(80);
  place(first);
  phone_run_failing(first, Json::array({{{"action", "drop"}, {"process", true}, {"times", -1}}}));
  ASSERT_FALSE(held_im().empty()) << "the service kept none of the cut-off run's messages";
  const SyncSummary mac_run = sync_mac_alone();
  EXPECT_GT(mac_run.mac_messages.messages_waiting, 0u);
  expect_sound("the Mac after the cut-off phone run", false);
  sync(first, true, false, false);
  sync_mac_alone();
  expect_sound("both after that", false);
  const auto lacking = missing(false, true, false);
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " messages missing, e.g. " << lacking.front();
}

// The phone's run is cut off before the answer to its store, and then its backup leaves
// this computer: nothing would ever send those messages again from the phone, so the
// Mac's run sends its copies of them and leaves none waiting.
TEST_F(SourcesAndBackups, NothingWaitsForAPhoneWhoseBackupHasLeftTheComputer) {
  make(82);
  place(first);
  sync(first, true, false, false);
  place(later);
  phone_run_failing(later, Json::array({{{"action", "drop"}, {"process", false}, {"times", -1}}}));
  fs::rename(root(later), dir / "backup-gone");
  const SyncSummary mac_run = sync_mac_alone();
  EXPECT_EQ(mac_run.mac_messages.messages_waiting, 0u);
  const auto lacking = mac_messages_missing();
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " of the Mac's messages missing, e.g. "
                               << lacking.front();
}

// A phone run's store the service answered with an error: the service holds nothing of
// it, so the Mac's runs after it send their copies of those messages and leave none
// waiting for the phone.
TEST_F(SourcesAndBackups, AStoreAnsweredWithAnErrorLeavesNothingWaitingForItsSource) {
  make(81);
  sync(first, true, false, false);
  phone_run_failing(later, Json::array({{{"status", 500}, {"times", -1}}}));
  const SyncSummary mac_run = sync_mac_alone();
  EXPECT_EQ(mac_run.mac_messages.messages_waiting, 0u);
  const auto lacking = mac_messages_missing();
  EXPECT_TRUE(lacking.empty()) << lacking.size() << " of the Mac's messages missing, e.g. "
                               << lacking.front();
  expect_sound("the Mac after the refused phone store", true);
}

}  // namespace
}  // namespace qm::orchestrator
