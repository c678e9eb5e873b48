// Runs in sequence over a phone's backups and the Mac's store: a seeded walk through
// forward, windowed (bounds inside a second too) and backfill runs of every source
// together, of the phone's sources alone and of the Mac's store alone (as the interface
// asks for them), over the phone's first backup in the backup folder and, from some step
// on, its later one in its place (newer messages, iMessages and WhatsApp rows that
// reached the phone late, dated inside the first backup's history), beside a Mac store
// with messages the phone lacks and lacking some of the phone's; the walk may open with
// runs of the Mac's store before the phone's first, a windowed first run, or a first phone
// run killed once its store left and a Mac run after it; cancels at labelled points, kills
// and restarts (one between a WhatsApp backfill's store and its media), refused and
// dropped store, closing and completion requests, and a second account signing in
// between and during runs. After every step the service holds a window as complete only
// where it holds every message of that chat and account in it that a source could hold,
// nothing a run of one account sends reaches another, and nothing is held twice; at the
// end a forward run and a backfill, each to its end, leave the later backup and the Mac's
// store held once by the first account.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <iostream>
#include <limits>

#include "platform/sha256.h"
#include "platform/time.h"
#include "proof/proof_machine.h"
#include "support/service_fixture.h"

namespace qm::proof {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr std::int64_t kMacIds = 1'000'000'000;  // the Mac store's ids start here
constexpr double kAppleEpoch = 978'307'200;

// ---- the backup, and what a correct sync makes of it

// One message by its GUID: the phone and the Mac store may both hold it.
struct ImMessage {
  std::string guid;
  std::string chat;
  std::int64_t date = 0;      // Unix seconds
  std::int64_t phone_id = 0;  // 0: not on the phone
  std::int64_t mac_id = 0;    // 0: not in the Mac's store
  bool uploadable = false;    // something of it goes up
  bool first = false;         // in the phone's first backup (else only in the later one)
  bool late = false;          // reached the phone late: in the later backup only, dated inside
                              // the first one's history

  double at() const { return static_cast<double>(date); }
  const std::string& name() const { return guid; }
  bool held_in(const std::set<std::int64_t>& ids) const {
    return ids.count(phone_id) || ids.count(mac_id);
  }
};
// An uploadable attachment, under its phone and Mac ids (0 where absent).
struct ImFile {
  std::int64_t phone_id = 0;
  std::int64_t mac_id = 0;
  std::string sha256;
};
struct WaMessage {
  std::string id;
  std::string chat;
  double date = 0;     // Unix seconds
  bool first = false;  // in the phone's first backup
  bool late = false;   // reached the phone late: a new key dated inside older history

  static constexpr bool uploadable = true;
  double at() const { return date; }
  const std::string& name() const { return id; }
  bool held_in(const std::set<std::string>& ids) const { return ids.count(id) > 0; }
};

struct Backup {
  fs::path phone_first, phone_later;  // the phone's two backups
  double first_taken = 0;             // when the first was made (Unix seconds)
  std::vector<ImMessage> im;
  std::map<std::int64_t, std::size_t> im_by_id;
  std::map<std::string, std::vector<std::size_t>> im_by_chat;
  std::vector<ImFile> files;
  std::map<std::int64_t, std::size_t> file_by_id;
  std::vector<WaMessage> wa;
  std::map<std::string, std::size_t> wa_by_id;
  std::map<std::string, std::vector<std::size_t>> wa_by_chat;
  std::set<WaKey> wa_files;
  std::set<std::string> photos;
  std::vector<std::string> im_chats;  // the phone's and the Mac's
  std::vector<std::string> wa_chats;
  std::vector<double> dates;  // every message's, ascending
  std::vector<double> im_dates, wa_dates;
};

std::string file_sha(const fs::path& p) {
  auto h = platform::sha256_file_hex(p);
  return h ? *h : std::string();
}

double unix_seconds(const std::string& rfc3339);

Backup load_backup(const json& first, const json& phone, const json& mac) {
  Backup b;
  b.phone_first = first["paths"]["root"].get<std::string>();
  b.phone_later = phone["paths"]["root"].get<std::string>();
  b.first_taken = unix_seconds(first["backup"]["taken_at"].get<std::string>());
  const fs::path mac_home = mac["paths"]["root"].get<std::string>();
  std::map<std::string, std::size_t> by_guid;
  auto add_message = [&](const json& m, bool on_mac) {
    const std::string guid = m["guid"].get<std::string>();
    auto [at, fresh] = by_guid.try_emplace(guid, b.im.size());
    if (fresh)
      b.im.push_back({guid, m["conversation"].get<std::string>(), m["date"].get<std::int64_t>()});
    ImMessage& x = b.im[at->second];
    EXPECT_EQ(x.chat, m["conversation"].get<std::string>()) << guid << " is in two chats";
    (on_mac ? x.mac_id : x.phone_id) = m["id"].get<std::int64_t>();
    x.uploadable = x.uploadable || !m["upload"]["phantom"].get<bool>();
    x.late = x.late || m["odd"] == "late arrival";
    b.im_by_id[m["id"].get<std::int64_t>()] = at->second;
  };
  for (const auto& m : phone["messages"]) add_message(m, false);
  for (const auto& m : mac["messages"]) add_message(m, true);
  for (const auto& m : first["messages"])
    b.im[by_guid.at(m["guid"].get<std::string>())].first = true;
  std::set<std::string> im_chats;
  for (std::size_t i = 0; i < b.im.size(); ++i) {
    b.im_by_chat[b.im[i].chat].push_back(i);
    if (b.im[i].uploadable) im_chats.insert(b.im[i].chat);
    b.im_dates.push_back(static_cast<double>(b.im[i].date));
  }
  b.im_chats.assign(im_chats.begin(), im_chats.end());

  // A Mac attachment of a shared row has its phone twin's row id.
  std::map<std::int64_t, ImFile> files;
  for (const auto& a : phone["attachments"]) {
    if (a["outcome"] != "uploadable") continue;
    const std::string fid = a["file_id"].get<std::string>();
    const std::int64_t id = a["id"].get<std::int64_t>();
    files[id] = {id, 0, file_sha(b.phone_later / fid.substr(0, 2) / fid)};
  }
  for (const auto& a : mac["attachments"]) {
    if (a["outcome"] != "uploadable") continue;
    const std::int64_t id = a["id"].get<std::int64_t>();
    ImFile& f = files[id - kMacIds];
    f.mac_id = id;
    const std::string sha = file_sha(mac_home / a["relative_path"].get<std::string>());
    if (f.sha256.empty()) f.sha256 = sha;
    EXPECT_EQ(f.sha256, sha) << "the Mac's attachment " << id << " differs from the phone's";
  }
  for (auto& [row, f] : files) {
    for (std::int64_t id : {f.phone_id, f.mac_id})
      if (id != 0) b.file_by_id[id] = b.files.size();
    b.files.push_back(f);
  }

  std::map<std::int64_t, double> wa_dates;  // z_pk -> Unix seconds, to the fraction
  std::set<std::int64_t> wa_late;
  for (const auto& m : phone["whatsapp"]["messages"]) {
    if (m["stored_date"].is_number())
      wa_dates[m["z_pk"].get<std::int64_t>()] = m["stored_date"].get<double>() + kAppleEpoch;
    if (m["odd"] == "late arrival") wa_late.insert(m["z_pk"].get<std::int64_t>());
  }
  std::set<std::string> wa_first;
  for (const auto& c : first["whatsapp"]["upload"])
    for (const auto& m : c["messages"]) wa_first.insert(m["message_id"].get<std::string>());
  for (const auto& c : phone["whatsapp"]["upload"]) {
    const std::string jid = c["chat_id"].get<std::string>();
    if (!c["messages"].empty()) b.wa_chats.push_back(jid);
    for (const auto& m : c["messages"]) {
      const std::string id = m["message_id"].get<std::string>();
      const std::int64_t pk = m["z_pk"].get<std::int64_t>();
      EXPECT_TRUE(wa_dates.count(pk)) << "WhatsApp message " << id << " has no date";
      EXPECT_TRUE(b.wa_by_id.emplace(id, b.wa.size()).second) << "WhatsApp id " << id << " twice";
      b.wa_by_chat[jid].push_back(b.wa.size());
      b.wa.push_back({id, jid, wa_dates[pk], wa_first.count(id) > 0, wa_late.count(pk) > 0});
      b.wa_dates.push_back(wa_dates[pk]);
      if (!m["filename"].is_null()) b.wa_files.insert({id, jid});
    }
  }
  for (const auto& a : phone["photos"]["assets"])
    if (!a["resolved_file_id"].is_null()) b.photos.insert(a["asset_id"].get<std::string>());
  std::sort(b.im_dates.begin(), b.im_dates.end());
  std::sort(b.wa_dates.begin(), b.wa_dates.end());
  std::merge(b.im_dates.begin(), b.im_dates.end(), b.wa_dates.begin(), b.wa_dates.end(),
             std::back_inserter(b.dates));
  return b;
}

// ---- what the service holds, per account

struct Range {
  std::string chat;
  std::optional<std::string> from;
  std::string to;
  std::string status;
};
struct Holdings {
  std::map<std::string, std::set<std::int64_t>> im;  // chat -> message ids
  std::map<std::string, std::set<std::string>> wa;   // chat JID -> message ids
  std::vector<Range> im_ranges, wa_ranges;
  std::map<std::int64_t, std::string> files;  // attachment id -> sha256
  std::map<WaKey, std::string> wa_files;
  std::map<std::string, std::string> photos;              // asset id -> sha256
  std::vector<std::pair<std::string, std::string>> runs;  // run id, start
};

std::vector<Range> ranges_of(const json& list) {
  std::vector<Range> out;
  for (const auto& r : list)
    out.push_back({r["chatRef"].get<std::string>(),
                   r["targetFrom"].is_null() ? std::nullopt
                                             : std::optional(r["targetFrom"].get<std::string>()),
                   r["targetTo"].get<std::string>(), r["status"].get<std::string>()});
  return out;
}

std::map<std::string, Holdings> holdings() {
  std::map<std::string, Holdings> out;
  const json users = test::ServiceStandin::instance().admin("GET", "holdings")["users"];
  for (const auto& [user, v] : users.items()) {
    Holdings& h = out[user];
    for (const auto& [chat, ids] : v["imessages"]["chats"].items())
      for (const auto& id : ids) h.im[chat].insert(id.get<std::int64_t>());
    for (const auto& [chat, ids] : v["whatsapp"]["chats"].items())
      for (const auto& id : ids) h.wa[chat].insert(id.get<std::string>());
    h.im_ranges = ranges_of(v["imessages"]["ranges"]);
    h.wa_ranges = ranges_of(v["whatsapp"]["ranges"]);
    for (const auto& [id, sha] : v["media"]["imessages"].items())
      h.files[std::stoll(id)] = sha.get<std::string>();
    for (const auto& f : v["media"]["whatsapp"])
      h.wa_files[{f["message_id"].get<std::string>(), f["chat_jid"].get<std::string>()}] =
          f["sha256"].get<std::string>();
    for (const auto& [id, sha] : v["media"]["gallery"].items())
      h.photos[id] = sha.get<std::string>();
    for (const auto& r : v["runs"])
      h.runs.emplace_back(r["runId"].get<std::string>(), r["startedAt"].get<std::string>());
  }
  return out;
}

double unix_seconds(const std::string& rfc3339) {
  auto t = platform::parse_rfc3339(rfc3339);
  if (!t) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(t->time_since_epoch().count()) / 1e9;
}

double seconds_of(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string rfc3339(double at) {
  return platform::format_rfc3339_utc(
      platform::UtcTime(std::chrono::seconds(static_cast<std::int64_t>(at))));
}

// To the millisecond, for a bound inside a second.
std::string rfc3339_ms(double at) {
  return platform::format_rfc3339_utc(platform::UtcTime(
      std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(at * 1000)))));
}

// ---- the checks; each finding is one line

using Findings = std::vector<std::string>;

// A window by what names it: its chat and bounds.
std::string window_name(const Range& r) {
  return r.chat + " [" + r.from.value_or("start") + ", " + r.to + ")";
}

// The messages a window the account holds as complete claims, but the account does not
// hold: per such window, how many, and the first of them. Of each chat only the messages a
// source could hold now count (`holdable`): the Mac's store, and the phone's backup the
// walk is at. A row that reached the phone late counts only for windows that were not yet
// complete when the later backup was made (`before_later` names those that were): a
// window closed before it arrived says nothing of it.
template <class Msg, class Ids>
void claimed_but_absent(const std::string& who, const std::string& source,
                        const std::vector<Range>& ranges,
                        const std::map<std::string, std::vector<std::size_t>>& by_chat,
                        const std::vector<Msg>& messages, const std::map<std::string, Ids>& held,
                        const std::function<bool(const Msg&)>& holdable,
                        const std::set<std::string>& before_later, Findings& out) {
  static const Ids none;
  for (const Range& r : ranges) {
    if (r.status != "complete" || !by_chat.count(r.chat)) continue;
    const double from = r.from ? unix_seconds(*r.from) : -std::numeric_limits<double>::infinity();
    const double to = unix_seconds(r.to);
    const Ids& ids = held.count(r.chat) ? held.at(r.chat) : none;
    const bool closed_before_later = before_later.count(window_name(r)) > 0;
    std::size_t missing = 0;
    std::string first;
    for (std::size_t i : by_chat.at(r.chat)) {
      const Msg& m = messages[i];
      if (!m.uploadable || !holdable(m) || (m.late && closed_before_later)) continue;
      if (m.at() < from || m.at() >= to || m.held_in(ids)) continue;
      if (missing++ == 0) first = m.name() + " of " + rfc3339(m.at());
    }
    if (missing)
      out.push_back(who + " holds " + source + " chat " + r.chat + " complete from " +
                    r.from.value_or("the start") + " to " + r.to + " without " +
                    std::to_string(missing) + " of its messages there (" + first + ")");
  }
}

// (a) A window the service holds as complete covers only messages it holds, for that chat
// and account, of those a source could hold now (`later`: the phone's later backup is made;
// `before_later`: the windows of the account's, each source's, complete by then).
void check_complete_windows(const Backup& b, bool later, const std::string& who, const Holdings& h,
                            const std::set<std::string>& im_before_later,
                            const std::set<std::string>& wa_before_later, Findings& out) {
  const std::function<bool(const ImMessage&)> im = [&](const ImMessage& m) {
    return m.mac_id != 0 || (m.phone_id != 0 && (later || m.first));
  };
  const std::function<bool(const WaMessage&)> wa = [&](const WaMessage& m) {
    return later || m.first;
  };
  claimed_but_absent(who, "iMessage", h.im_ranges, b.im_by_chat, b.im, h.im, im, im_before_later,
                     out);
  claimed_but_absent(who, "WhatsApp", h.wa_ranges, b.wa_by_chat, b.wa, h.wa, wa, wa_before_later,
                     out);
}

// (c) Nothing held twice, and nothing but the backup's messages, each in its own chat.
void check_held_once(const Backup& b, const std::string& who, const Holdings& h, Findings& out,
                     std::set<std::int64_t>& twice_files) {
  std::map<std::size_t, int> seen;
  for (const auto& [chat, ids] : h.im)
    for (std::int64_t id : ids) {
      const auto it = b.im_by_id.find(id);
      if (it == b.im_by_id.end()) {
        out.push_back(who + " holds iMessage " + std::to_string(id) + " in " + chat +
                      ", which the backup does not have");
        continue;
      }
      const ImMessage& m = b.im[it->second];
      if (m.chat != chat)
        out.push_back(who + " holds message " + m.guid + " in chat " + chat + ", not in " + m.chat);
      if (++seen[it->second] == 2)
        out.push_back(who + " holds message " + m.guid + " twice (ids " +
                      std::to_string(m.phone_id) + " and " + std::to_string(m.mac_id) + ")");
    }
  std::map<std::size_t, int> files_seen;
  for (const auto& [id, sha] : h.files) {
    const auto it = b.file_by_id.find(id);
    if (it == b.file_by_id.end()) {
      out.push_back(who + " holds attachment " + std::to_string(id) + " the backup does not send");
    } else if (++files_seen[it->second] == 2) {
      const ImFile& f = b.files[it->second];
      out.push_back(who + " holds attachment " + std::to_string(f.phone_id) +
                    " twice, under its phone and its Mac id");
      twice_files.insert({f.phone_id, f.mac_id});
    }
  }
  std::map<std::string, int> wa_seen;
  for (const auto& [chat, ids] : h.wa)
    for (const std::string& id : ids) {
      const auto it = b.wa_by_id.find(id);
      if (it == b.wa_by_id.end()) {
        out.push_back(who + " holds WhatsApp message " + id + " the backup does not send");
        continue;
      }
      if (b.wa[it->second].chat != chat)
        out.push_back(who + " holds WhatsApp message " + id + " in " + chat + ", not in " +
                      b.wa[it->second].chat);
      if (++wa_seen[id] == 2) out.push_back(who + " holds WhatsApp message " + id + " twice");
    }
  for (const auto& [key, sha] : h.wa_files)
    if (!b.wa_files.count(key))
      out.push_back(who + " holds a WhatsApp file of " + key.first + " in " + key.second +
                    " the backup does not send");
  for (const auto& [asset, sha] : h.photos)
    if (!b.photos.count(asset)) out.push_back(who + " holds photo " + asset + " not on the phone");
}

// What a correct sync of the whole backup leaves: every message once, each file once as
// the backup holds it, every WhatsApp message and file, every photo on the phone.
void check_whole_backup(const Backup& b, const std::string& who, const Holdings& h, Findings& out) {
  static const std::set<std::int64_t> none;
  std::size_t absent = 0;
  for (const ImMessage& m : b.im) {
    if (!m.uploadable) continue;
    const auto& held = h.im.count(m.chat) ? h.im.at(m.chat) : none;
    if (!held.count(m.phone_id) && !held.count(m.mac_id) && absent++ < 5)
      out.push_back(who + " lacks message " + m.guid + " of chat " + m.chat + " (" +
                    rfc3339(static_cast<double>(m.date)) + ")");
  }
  if (absent > 5) out.push_back(who + " lacks " + std::to_string(absent) + " messages in all");
  for (const ImFile& f : b.files) {
    int held = 0;
    for (std::int64_t id : {f.phone_id, f.mac_id}) {
      if (id == 0 || !h.files.count(id)) continue;
      ++held;
      if (h.files.at(id) != f.sha256)
        out.push_back(who + " holds attachment " + std::to_string(id) +
                      " not as the backup has it");
    }
    if (held == 0)
      out.push_back(who + " lacks attachment " +
                    (f.phone_id ? std::to_string(f.phone_id)
                                : std::to_string(f.mac_id) + " (on the Mac only)"));
  }
  std::size_t wa_absent = 0;
  for (const WaMessage& m : b.wa)
    if ((!h.wa.count(m.chat) || !h.wa.at(m.chat).count(m.id)) && wa_absent++ < 5)
      out.push_back(who + " lacks WhatsApp message " + m.id + " of " + m.chat);
  if (wa_absent > 5)
    out.push_back(who + " lacks " + std::to_string(wa_absent) + " WhatsApp messages in all");
  for (const WaKey& k : b.wa_files)
    if (!h.wa_files.count(k)) out.push_back(who + " lacks the WhatsApp file of " + k.first);
  for (const std::string& p : b.photos)
    if (!h.photos.count(p)) out.push_back(who + " lacks photo " + p);
}

// ---- the walk

struct Account {
  std::string name;
  std::string email;
  std::string password;
  std::string id;
};

// Which sources a run takes: every one together, the phone's (as the interface asks for a
// phone backup), or the Mac's store alone (as it asks for "mac://messages").
enum class Sources { All, Phone, Mac };

// What one run is asked: its sources, mode, chats and window.
struct Shape {
  std::string mode = "forward";
  Sources sources = Sources::All;
  std::optional<std::vector<std::string>> im_chats, wa_chats;
  std::optional<std::string> from, to;

  json args(const fs::path& backup) const {
    const bool phone = sources != Sources::Mac;
    json selection = {{"imessage", phone},
                      {"macMessages", sources != Sources::Phone},
                      {"whatsapp", phone},
                      {"gallery", phone}};
    if (im_chats) selection["imessageChatIds"] = *im_chats;
    if (wa_chats) selection["whatsappChatIds"] = *wa_chats;
    if (from) selection["fromDate"] = *from;
    if (to) selection["toDate"] = *to;
    return {{"backupPath", sources == Sources::Mac ? "mac://messages" : backup.string()},
            {"selection", selection},
            {"mode", mode}};
  }
  std::string text() const {
    std::string t = mode == "backfill" ? "a backfill" : to ? "a windowed run" : "a forward run";
    if (from || to) t += " [" + from.value_or("start") + ", " + to.value_or("now") + ")";
    auto chats = [](const std::optional<std::vector<std::string>>& c) {
      return c ? std::to_string(c->size()) + " chats" : std::string("all chats");
    };
    if (sources == Sources::Mac) return t + " of the Mac's store alone, " + chats(im_chats);
    return t + (sources == Sources::Phone ? " of the phone alone, " : " of ") + chats(im_chats) +
           " and WhatsApp's " + chats(wa_chats);
  }
};

// Where a run is stopped for a cancel or a change of account: the n-th request of a kind,
// held at a gate while it happens.
struct Point {
  const char* name;
  const char* endpoint;
  const char* only;  // which message stores count
};
constexpr Point kPoints[] = {
    {"the run's profile read", "users/profile", nullptr},
    {"an iMessage sync-state read", "imessages/sync-state", nullptr},
    {"an iMessage message store", "imessages/store", "messages"},
    {"an iMessage media batch", "imessages/media_upload", nullptr},
    {"an iMessage window closing", "imessages/store", "closing"},
    {"an iMessage chat completion", "imessages/chats/sync-complete", nullptr},
    {"the WhatsApp sync-state read", "whatsapp/sync-state", nullptr},
    {"a WhatsApp message store", "whatsapp/store", "messages"},
    {"a WhatsApp media batch", "whatsapp/media_upload", nullptr},
    {"a WhatsApp window closing", "whatsapp/store", "closing"},
    {"the photos' handshake", "gallery/upload", nullptr},
    {"a photo batch", "gallery/upload_with_status", nullptr},
};

// Requests the service refuses or drops in a step: stores, closings, completions, and the
// media batches whose files then wait in a retry queue.
constexpr Point kRefused[] = {
    {"an iMessage message store", "imessages/store", "messages"},
    {"an iMessage window closing", "imessages/store", "closing"},
    {"an iMessage chat completion", "imessages/chats/sync-complete", nullptr},
    {"an iMessage media batch", "imessages/media_upload", nullptr},
    {"a WhatsApp message store", "whatsapp/store", "messages"},
    {"a WhatsApp window closing", "whatsapp/store", "closing"},
    {"a WhatsApp chat completion", "whatsapp/chats/sync-complete", nullptr},
    {"a WhatsApp media batch", "whatsapp/media_upload", nullptr},
};

// Service calls a run makes with an account's data: the session's own calls, the profile
// read (which the page makes too, right after a sign-in) and the run records' outbox
// (which pushes whatever waits, for whoever is signed in) are not only a run's.
bool account_data(const std::string& endpoint) {
  return endpoint != "v2/users/login" && endpoint != "v2/users/refresh" &&
         endpoint != "users/profile" && endpoint != "sync-runs";
}

class Walk {
 public:
  // The phone's backup the walk is at lies in the backup folder `placed`; the later one
  // takes its place when it is made.
  Walk(Machine& m, const Backup& b, fs::path placed, std::vector<Account> accounts,
       std::uint64_t seed)
      : m_(m),
        b_(b),
        placed_(std::move(placed)),
        accounts_(std::move(accounts)),
        rng_(seed),
        seed_(seed) {}

  // Starts the program and signs in the first account; false after a failure.
  bool begin() {
    fs::create_directories(placed_.parent_path());
    fs::rename(b_.phone_first, placed_);
    if (!m_.start()) {
      ADD_FAILURE() << "the program did not start\n" << m_.tail();
      return false;
    }
    const auto session = m_.program().call("get_current_session");
    EXPECT_TRUE(session.status == 200 && session.body.is_null())
        << "a fresh machine answers " << session.status << " " << session.body.dump();
    sign_in(0);
    return !::testing::Test::HasFailure() && check("the first sign-in");
  }

  // How the walk opens, before its seeded steps: as it comes, with runs of the Mac's store
  // before the phone's first, with a windowed first run, or with the phone's first run
  // killed once its first message store left and a run of the Mac's store after it.
  bool open() {
    step_no_ = 0;
    switch (rng_.below(4)) {
      case 0:
        return true;
      case 1: {
        const std::uint64_t runs = 1 + rng_.below(2);
        for (std::uint64_t i = 0; i < runs && !::testing::Test::HasFailure(); ++i) {
          Shape s = pick_shape();
          s.sources = Sources::Mac;
          run(s, "before the phone's first run: ");
          if (!check("a Mac run before the phone's first")) return false;
        }
        break;
      }
      case 2: {
        Shape s;
        s.sources = rng_.below(2) == 0 ? Sources::All : Sources::Phone;
        window(s);
        run(s, "the first run: ");
        break;
      }
      default: {
        Shape first = any_shape();
        first.sources = rng_.below(2) == 0 ? Sources::All : Sources::Phone;
        const std::string gate = "first-store";
        hold_request(gate, "imessages/store", 1, true, std::nullopt, "messages");
        Running r = start(first);
        const bool reached = reach(gate, r);
        m_.program().kill_now();
        finish(r);
        release(gate);
        note(first.text() + ", the first run, killed " +
             (reached ? "once its first message store left" : "after its end (no store)"));
        restart();
        if (!check("the first run killed")) return false;
        Shape mac;
        mac.sources = Sources::Mac;
        run(mac, "after it: ");
        break;
      }
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << story() << m_.tail();
      return false;
    }
    return check("the opening");
  }

  // One seeded step and its checks; false once a check failed.
  bool step(int n) {
    step_no_ = n;
    if (signed_in_ < 0) {
      sign_in(static_cast<int>(rng_.below(2)));
      note(who() + " signs in");
    }
    if (!later_ && rng_.below(6) == 0) make_later();
    switch (rng_.below(10)) {
      case 0:
      case 1:
        run(pick_shape(), "");
        break;
      case 2:
        run(backfill_shape(), "");
        break;
      case 3:
        cancel_at_point();
        break;
      case 4:
        kill_and_restart();
        break;
      case 5:
      case 6:
        refuse_or_drop();
        break;
      case 7:
        switch_between();
        break;
      case 8:
        switch_during();
        break;
      default:
        kill_between_wa_store_and_media();
        break;
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << story() << m_.tail();
      return false;
    }
    return check("step " + std::to_string(n));
  }

  // The first account, signed in, runs forward and then backfills, each to its end, over
  // the phone's later backup.
  bool end() {
    if (!later_) make_later();
    if (signed_in_ != 0) {
      if (signed_in_ >= 0) sign_out();
      sign_in(0);
    }
    for (const Shape& s : {Shape{}, Shape{.mode = "backfill"}}) {
      bool done = false;
      for (int attempt = 0; attempt < 4 && !done; ++attempt)
        done = finished(run(s, "to its end: "));
      if (!done) {
        ADD_FAILURE() << s.text() << " did not end\n" << story() << m_.tail();
        return false;
      }
    }
    if (!check("the end")) return false;
    Findings out;
    const Holdings h = holdings()[accounts_[0].id];
    check_whole_backup(b_, accounts_[0].name, h, out);
    std::size_t from_mac = 0, messages = 0;
    for (const auto& [chat, ids] : h.im) {
      messages += ids.size();
      from_mac += static_cast<std::size_t>(
          std::count_if(ids.begin(), ids.end(), [](std::int64_t id) { return id >= kMacIds; }));
    }
    note(accounts_[0].name + " holds " + std::to_string(messages) + " iMessages (" +
         std::to_string(from_mac) + " sent from the Mac), " + std::to_string(h.files.size()) +
         " attachments, " + std::to_string(h.wa_files.size()) + " WhatsApp files and " +
         std::to_string(h.photos.size()) + " photos");
    return report(out, "after the end");
  }

  std::string story() const {
    std::string s = "the walk (" + seed_note(seed_) + "):\n";
    for (const auto& line : story_) s += "  " + line + "\n";
    return s;
  }

 private:
  struct Span {
    int step;
    int user;
    std::int64_t seq_from, seq_to;
    Clock::time_point from, to;
  };
  struct Running {
    std::future<test::BridgeAnswer> answer;
    Span span;
  };

  static std::int64_t last_seq() {
    return test::ServiceStandin::instance()
        .admin("GET", "requests/last")["seq"]
        .get<std::int64_t>();
  }
  static bool ready(Running& r) {
    return r.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  std::string who() const { return signed_in_ < 0 ? "nobody" : accounts_[signed_in_].name; }
  // The phone's backup the walk is at, in the backup folder.
  const fs::path& phone() const { return placed_; }

  // The phone's later backup takes the first one's place in the backup folder, as a new
  // backup of the same phone does. The windows complete by then were closed before its
  // late rows reached the phone.
  void make_later() {
    later_ = true;
    fs::rename(placed_, b_.phone_first);
    fs::rename(b_.phone_later, placed_);
    for (const auto& [user, h] : holdings()) {
      for (const Range& r : h.im_ranges)
        if (r.status == "complete") im_before_later_[user].insert(window_name(r));
      for (const Range& r : h.wa_ranges)
        if (r.status == "complete") wa_before_later_[user].insert(window_name(r));
    }
    note("the phone's later backup is made");
  }

  // As the page signs in: the sign-in, then the profile that names the account.
  void sign_in(int a) {
    const int status = m_.login(accounts_[a].email, accounts_[a].password);
    EXPECT_EQ(status, 200) << accounts_[a].name << " could not sign in";
    EXPECT_EQ(m_.program().call("get_user_profile").status, 200);
    signed_in_ = a;
  }
  void sign_out() {
    m_.program().call("logout");
    signed_in_ = -1;
  }

  Running start(const Shape& s) {
    Running r;
    r.span = {step_no_, signed_in_, last_seq(), 0, Clock::now(), {}};
    r.answer = std::async(std::launch::async, [this, args = s.args(phone())] {
      return m_.program().call("sync_all_sources", args, std::chrono::minutes(30));
    });
    return r;
  }
  test::BridgeAnswer finish(Running& r) {
    test::BridgeAnswer a = r.answer.get();
    r.span.to = Clock::now();
    r.span.seq_to = last_seq();
    spans_.push_back(r.span);
    most_requests_ = std::max(most_requests_, r.span.seq_to - r.span.seq_from);
    return a;
  }

  static std::string outcome(const test::BridgeAnswer& a) {
    if (a.status != 200) return "no answer (" + std::to_string(a.status) + ")";
    std::string out;
    for (const char* source : {"imessage", "macMessages", "whatsapp", "gallery"}) {
      const json& r = a.body[source];
      if (!r.value("attempted", false)) continue;
      std::string said = r.value("success", false) ? "ok" : r.value("error", std::string("failed"));
      if (said.size() > 60) said = said.substr(0, 60) + "...";
      out += std::string(out.empty() ? "" : ", ") + source + " " + said;
    }
    return out;
  }
  static bool finished(const test::BridgeAnswer& a) {
    if (a.status != 200) return false;
    for (const char* source : {"imessage", "macMessages", "whatsapp", "gallery"}) {
      const json& r = a.body[source];
      if (!r.value("success", false) || r.value("mediaPendingRetry", 0) != 0) return false;
    }
    return true;
  }

  test::BridgeAnswer run(const Shape& s, const std::string& lead) {
    const std::string by = who();
    Running r = start(s);
    test::BridgeAnswer a = finish(r);
    note(lead + s.text() + " by " + by + ": " + outcome(a));
    return a;
  }

  // Some chats of each kind, or all of them.
  std::optional<std::vector<std::string>> some(const std::vector<std::string>& all) {
    if (rng_.below(3) == 0) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& c : all)
      if (rng_.below(3) == 0) out.push_back(c);
    return out;
  }
  // A window's bound at the second of a message dated `at`: that whole second, or (half
  // the time) a point inside it, before or after the message.
  std::string bound(double at) {
    if (rng_.below(2) == 0) return rfc3339(std::floor(at));
    return rfc3339_ms(std::floor(at) + static_cast<double>(1 + rng_.below(999)) / 1000.0);
  }
  // Half the runs take every source together, a quarter the phone's alone, a quarter the
  // Mac's store alone.
  Sources pick_sources() {
    const std::uint64_t k = rng_.below(4);
    return k < 2 ? Sources::All : k == 2 ? Sources::Phone : Sources::Mac;
  }
  // A window within one source's span, between two of its messages (the iMessages and
  // WhatsApp's messages lie apart in time), of some chats a third of the time.
  void window(Shape& s) {
    const std::vector<double>& dates = rng_.below(2) == 0 ? b_.im_dates : b_.wa_dates;
    const std::size_t i = rng_.below(dates.size());
    const std::size_t j = i + rng_.below(dates.size() - i);
    if (rng_.below(4) != 0) s.from = bound(dates[i]);
    s.to = j + 1 < dates.size() ? bound(dates[j]) : rfc3339(std::floor(dates.back()) + 60);
    if (rng_.below(3) == 0) {
      s.im_chats = some(b_.im_chats);
      s.wa_chats = some(b_.wa_chats);
    }
  }
  // A forward run: of all chats (a quarter of them), of some, or of a window; the partial
  // ones leave the backup in pieces for the later steps.
  Shape pick_shape() {
    Shape s;
    s.sources = pick_sources();
    switch (rng_.below(8)) {
      case 0:
      case 1:
        break;
      case 2:
      case 3:
      case 4:
        s.im_chats = some(b_.im_chats);
        s.wa_chats = some(b_.wa_chats);
        break;
      default:
        window(s);
    }
    return s;
  }
  Shape backfill_shape() {
    Shape s{.mode = "backfill"};
    s.sources = pick_sources();
    if (rng_.below(2) == 0) {
      s.im_chats = some(b_.im_chats);
      s.wa_chats = some(b_.wa_chats);
    }
    return s;
  }
  Shape any_shape() { return rng_.below(4) == 0 ? backfill_shape() : pick_shape(); }

  // Holds the point's n-th request at the gate (before the run starts).
  static void arm(const Point& p, std::size_t n, const std::string& gate) {
    hold_request(gate, p.endpoint, n, true, std::nullopt,
                 p.only ? std::optional<std::string>(p.only) : std::nullopt);
  }
  // True once the run waits at the gate, false when it ended without reaching it.
  static bool reach(const std::string& gate, Running& r) {
    EXPECT_TRUE(test::eventually([&] { return gate_waiting(gate) || ready(r); }));
    return gate_waiting(gate);
  }
  static void release(const std::string& gate) {
    auto& svc = test::ServiceStandin::instance();
    svc.admin("POST", "gates/" + gate + "/open");
    svc.admin("DELETE", "script");
  }
  static std::string nth(std::size_t n) { return n == 1 ? "the first" : "the second"; }
  // Mostly the first request of its kind: a later one often never comes.
  std::size_t pick_nth() { return rng_.below(4) == 0 ? 2 : 1; }

  void cancel_at_point() {
    const Point& p = kPoints[rng_.below(std::size(kPoints))];
    const std::size_t n = pick_nth();
    const Shape s = any_shape();
    const std::string gate = "cancel-" + std::to_string(step_no_), by = who();
    arm(p, n, gate);
    Running r = start(s);
    const bool reached = reach(gate, r);
    bool cancelled = false;
    if (reached) cancelled = m_.program().call("cancel_sync").body == true;
    release(gate);
    const test::BridgeAnswer a = finish(r);
    note(s.text() + " by " + by + ", cancelled at " + nth(n) + " " + p.name +
         (reached ? cancelled ? "" : " (cancel_sync answered false)" : " (not reached)") + ": " +
         outcome(a));
  }

  void kill_and_restart() {
    const auto k =
        static_cast<std::int64_t>(rng_.below(static_cast<std::uint64_t>(most_requests_)));
    const Shape s = any_shape();
    const std::string by = who();
    Running r = start(s);
    EXPECT_TRUE(test::eventually([&] { return last_seq() - r.span.seq_from >= k || ready(r); }));
    const bool ended = ready(r);
    m_.program().kill_now();
    finish(r);
    note(s.text() + " by " + by + ", killed " +
         (ended ? std::string("after its end") : "at its request " + std::to_string(k)));
    restart();
  }

  // A backfill killed once a WhatsApp batch is stored, while its first media batch is on
  // its way (the service never takes that batch).
  void kill_between_wa_store_and_media() {
    const Shape s = backfill_shape();
    const std::string gate = "wamedia-" + std::to_string(step_no_), by = who();
    hold_request(gate, "whatsapp/media_upload", 1, false);
    Running r = start(s);
    const bool reached = reach(gate, r);
    m_.program().kill_now();
    finish(r);
    release(gate);
    note(s.text() + " by " + by + ", killed " +
         (reached ? "between a WhatsApp batch's store and its media" : "after its end (no media)"));
    restart();
  }

  void restart() {
    ASSERT_TRUE(m_.program().restart()) << test::read_file(m_.stderr_file());
    if (rng_.below(4) == 0) {
      // As when the page gave up waiting for the restore (3 s) and showed the sign-in:
      // the other account signs in while the keychain may still be read.
      const int other = signed_in_ == 0 ? 1 : 0;
      sign_in(other);
      note("  " + accounts_[other].name + " signs in at once");
      return;
    }
    // As the page starts: it asks whether someone is signed in before anything else.
    const json session = m_.program().call("get_current_session").body;
    if (signed_in_ >= 0 && session.is_null()) {
      note("  the restarted program shows nobody signed in");
      signed_in_ = -1;
    }
  }

  void refuse_or_drop() {
    const Point& p = kRefused[rng_.below(std::size(kRefused))];
    const std::uint64_t how = rng_.below(3);
    const std::size_t skip = rng_.below(3);
    const std::size_t times = 1 + rng_.below(how == 0 ? 4 : 6);
    json script = json::array();
    if (skip > 0) script.push_back({{"action", "pass"}, {"times", skip}});
    json act = how == 0 ? json{{"status", 503}, {"body", {{"detail", "Service Unavailable"}}}}
                        : json{{"action", "drop"}};
    if (how == 2) act["process"] = true;
    act["times"] = times;
    script.push_back(act);
    if (p.only)
      for (auto& e : script) e["only"] = p.only;
    auto& svc = test::ServiceStandin::instance();
    svc.script(p.endpoint, script);
    run(any_shape(), std::string(how == 0   ? "503 to "
                                 : how == 1 ? "dropped: "
                                            : "dropped once stored: ") +
                         std::to_string(times) + " sends of " + p.name + " after " +
                         std::to_string(skip) + ", in ");
    svc.admin("DELETE", "script");
  }

  void switch_between() {
    const int other = signed_in_ == 0 ? 1 : 0;
    const bool out_first = signed_in_ >= 0 && rng_.below(2) == 0;
    const std::string from = who();
    if (out_first) sign_out();
    sign_in(other);
    note(from + (out_first ? " signs out, " : " is replaced: ") + accounts_[other].name +
         " signs in");
  }

  void switch_during() {
    const Point& p = kPoints[rng_.below(std::size(kPoints))];
    const std::size_t n = pick_nth();
    const std::uint64_t how = rng_.below(3);
    const Shape s = any_shape();
    const int other = signed_in_ == 0 ? 1 : 0;
    const std::string gate = "switch-" + std::to_string(step_no_), by = who();
    auto& svc = test::ServiceStandin::instance();
    arm(p, n, gate);
    Running r = start(s);
    const bool reached = reach(gate, r);
    std::string what = "(not reached)";
    if (reached) {
      if (how == 0) {
        sign_out();
        sign_in(other);
        what = by + " signs out, " + accounts_[other].name + " signs in";
      } else if (how == 1) {
        sign_in(other);
        what = accounts_[other].name + " signs in over " + by;
      } else {
        // The held request meets an expired token and the refresh is refused: the
        // session ends, and then the other account signs in.
        if (signed_in_ >= 0) svc.expire_tokens({{"user_id", accounts_[signed_in_].id}});
        svc.script("v2/users/refresh", json::array({{{"action", "unauthorized"}, {"times", 4}}}));
        svc.admin("POST", "gates/" + gate + "/open");
        const bool ended = test::eventually(
            [&] { return m_.program().call("get_current_session").body.is_null() || ready(r); });
        sign_in(other);
        what = by + "'s session " + (ended ? "ends" : "stays") + ", " + accounts_[other].name +
               " signs in";
      }
    }
    release(gate);
    const test::BridgeAnswer a = finish(r);
    note(s.text() + " by " + by + ", at " + nth(n) + " " + p.name + " " + what + ": " + outcome(a));
  }

  void note(const std::string& line) { story_.push_back(std::to_string(step_no_) + ". " + line); }

  // (a), (b) and (c) over every account; false (after a failure naming the walk) when one
  // does not hold.
  bool check(const std::string& when) {
    Findings out;
    const auto held = holdings();
    std::map<std::string, std::string> name_of;
    for (const Account& a : accounts_) name_of[a.id] = a.name;
    std::map<std::string, std::string> run_owner;
    for (const auto& [user, h] : held) {
      const std::string name = name_of.count(user) ? name_of[user] : user;
      check_complete_windows(b_, later_, name, h, im_before_later_[user], wa_before_later_[user],
                             out);
      std::set<std::int64_t> twice;
      check_held_once(b_, name, h, out, twice);
      trace_uploads(twice, out);
      for (const auto& [run, started] : h.runs) {
        if (!run_owner.emplace(run, user).second)
          out.push_back("run record " + run + " is held by " + name + " and by " +
                        name_of[run_owner[run]]);
        // A run record belongs to the account whose run started then (its start is
        // written to the second: a second two runs share tells nothing).
        const double at = unix_seconds(started);
        std::set<int> started_by;
        for (const Span& s : spans_)
          if (at >= std::floor(seconds_of(s.from)) && at <= seconds_of(s.to))
            started_by.insert(s.user);
        if (started_by.size() == 1 && *started_by.begin() >= 0 &&
            accounts_[*started_by.begin()].id != user)
          out.push_back(name + " holds the record of a run " + accounts_[*started_by.begin()].name +
                        " started");
      }
    }
    check_requests(name_of, out);
    return report(out, "after " + when);
  }

  // Which steps sent the first of these attachments (under either id), put first in the
  // findings for their story.
  void trace_uploads(std::set<std::int64_t> ids, Findings& out) const {
    if (ids.empty()) return;
    ids = {*ids.begin(), *ids.begin() + kMacIds};  // one file's phone and Mac ids
    Findings traced;
    const json log = test::ServiceStandin::instance().requests("imessages/media_upload");
    for (const auto& e : log) {
      if (!e["multipart"].is_array()) continue;
      const std::int64_t seq = e["seq"].get<std::int64_t>();
      int step = -1;
      for (const Span& s : spans_)
        if (seq > s.seq_from && seq <= s.seq_to) step = s.step;
      for (const auto& p : e["multipart"])
        if (p["name"] == "attachment_ids" && ids.count(std::stoll(p["value"].get<std::string>())))
          traced.push_back("attachment " + p["value"].get<std::string>() + " went up in step " +
                           std::to_string(step) + " (answered " + e["status"].dump() + ")");
    }
    out.insert(out.begin(), traced.begin(), traced.end());
  }

  // (b) Every service call of a run that carries an account's token carries the token of
  // the account that started the run.
  void check_requests(std::map<std::string, std::string>& name_of, Findings& out) {
    const json log = test::ServiceStandin::instance().admin(
        "GET", "requests?since=" + std::to_string(checked_seq_))["requests"];
    for (const auto& e : log) {
      const std::int64_t seq = e["seq"].get<std::int64_t>();
      checked_seq_ = std::max(checked_seq_, seq);
      if (e["endpoint"].is_null() || e["user_id"].is_null()) continue;
      const std::string endpoint = e["endpoint"].get<std::string>();
      if (!account_data(endpoint)) continue;
      const std::string user = e["user_id"].get<std::string>();
      for (const Span& s : spans_)
        if (seq > s.seq_from && seq <= s.seq_to && s.user >= 0 && accounts_[s.user].id != user)
          out.push_back("a run " + accounts_[s.user].name + " started sent " +
                        e["method"].get<std::string>() + " " + endpoint + " as " + name_of[user]);
    }
  }

  bool report(const Findings& out, const std::string& when) {
    if (out.empty()) return true;
    std::string text;
    for (std::size_t i = 0; i < out.size() && i < 20; ++i) text += "  " + out[i] + "\n";
    if (out.size() > 20) text += "  ... " + std::to_string(out.size() - 20) + " more\n";
    ADD_FAILURE() << when << ":\n" << text << story();
    return false;
  }

  Machine& m_;
  const Backup& b_;
  fs::path placed_;
  std::vector<Account> accounts_;
  SeededStream rng_;
  std::uint64_t seed_;
  int signed_in_ = -1;
  int step_no_ = 0;
  std::int64_t most_requests_ = 20;
  std::int64_t checked_seq_ = 0;
  bool later_ = false;  // the phone's later backup is made (the walk syncs it)
  // Per account, the windows of each source complete when the later backup was made.
  std::map<std::string, std::set<std::string>> im_before_later_, wa_before_later_;
  std::vector<Span> spans_;
  std::vector<std::string> story_;
};

using RunSequence = ProofTest;

TEST_F(RunSequence, WhatARunClosesIsHeldAndStaysWithItsAccount) {
  const ProofScale scale = proof_scale();
  const std::uint64_t first_seed = proof_seed();
  for (int k = 0; k < scale.seq_seeds; ++k) {
    const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(k);
    SCOPED_TRACE(seed_note(seed));
    service().reset();
    const fs::path root = dir / ("seed" + std::to_string(k));
    const std::string common = "--seed " + std::to_string(seed % 100'000 + 1) + " --messages " +
                               std::to_string(scale.seq_messages) + " --expected full";
    // The phone's first backup and its later one (a folder each: the walk syncs the one
    // it is at), newer messages and late WhatsApp rows in the later one only.
    const std::string phone_args =
        common + " --newer " + std::to_string(scale.seq_newer_messages) + " --late " +
        std::to_string(scale.seq_late_messages) + " --with-whatsapp --wa-messages " +
        std::to_string(scale.seq_wa_messages) + " --wa-newer " +
        std::to_string(scale.seq_newer_messages / 2) + " --wa-late " +
        std::to_string(scale.seq_late_wa_messages) + " --with-photos --photos-count " +
        std::to_string(scale.seq_photos) + " --udid proof-phone";
    const json first = test::generate_fixture(root / "first", phone_args + " --before-newer");
    const json phone = test::generate_fixture(root / "phone", phone_args);
    // The Mac's store lives in the machine's home: the phone's messages (newer ones too)
    // but some, and some of its own, in the phone's chats and in chats of its own.
    const json mac = test::generate_fixture(
        root / "machine", common + " --newer " + std::to_string(scale.seq_newer_messages) +
                              " --kind mac-home --mac-only-messages " +
                              std::to_string(scale.seq_mac_only_messages) + " --mac-extra " +
                              std::to_string(scale.seq_mac_only_messages) + " --mac-lacks " +
                              std::to_string(scale.seq_mac_only_messages));
    ASSERT_FALSE(first.empty() || phone.empty() || mac.empty());
    const Backup b = load_backup(first, phone, mac);
    ASSERT_FALSE(b.files.empty() || b.wa.empty() || b.wa_files.empty() || b.photos.empty());

    std::vector<Account> accounts;
    for (const char* name : {"ann", "bob"}) {
      const std::string email = std::string(name) + "@example.com";
      const std::string id =
          service().seed_user(email, std::string("pw-") + name)["id"].get<std::string>();
      accounts.push_back({name, email, std::string("pw-") + name, id});
    }
    Machine m(root / "machine", api_base());
    if (!m.has_keyring()) GTEST_SKIP() << "no private D-Bus session with a keyring";
    // The phone's backups lie in the backup folder the program makes in the home, where
    // the Mac's store lies too.
    Walk walk(m, b, root / "machine" / "home" / "Quillmark" / b.phone_first.filename(), accounts,
              seed);
    ASSERT_TRUE(walk.begin());
    bool ok = walk.open();
    for (int n = 1; n <= scale.seq_steps && ok; ++n) ok = walk.step(n);
    if (ok) ok = walk.end();
    if (ok) std::cout << walk.story();
    RecordProperty("steps_seed_" + std::to_string(seed), scale.seq_steps);
    if (!ok) break;  // one failing walk tells its story; more only repeat it
  }
}

}  // namespace
}  // namespace qm::proof
