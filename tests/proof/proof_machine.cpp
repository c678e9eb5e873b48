#include "proof/proof_machine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/sha256.h"
#include "support/service_fixture.h"

namespace qm::proof {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The file's SHA-256 in hex; empty when it cannot be read.
std::string sha256_file(const fs::path& p) {
  auto h = platform::sha256_file_hex(p);
  return h ? *h : std::string();
}

}  // namespace

ProofScale proof_scale() {
  ProofScale s;
  if (env_text("QM_PROOF_SCALE") == "full") {
    s.full = true;
    s.crash_messages = 100'000;
    s.crash_wa_messages = 20'000;
    s.crash_photos = 300;
    s.crash_trials = 20;
    s.soak_messages = 100'000;
    s.soak_wa_messages = 20'000;
    s.soak_photos = 300;
    s.soak_seeds = 3;
    s.seq_messages = 3'000;
    s.seq_mac_only_messages = 200;
    s.seq_newer_messages = 80;
    s.seq_late_wa_messages = 30;
    s.seq_late_messages = 30;
    s.seq_wa_messages = 800;
    s.seq_photos = 40;
    s.seq_steps = 40;
    s.seq_seeds = 3;
  }
  return s;
}

void ProofTest::SetUp() {
  ServiceTest::SetUp();
  if (HasFatalFailure()) return;
  if (!test::fixture_generator_available()) GTEST_SKIP() << "no python3 with sqlite3";
}

std::uint64_t proof_seed() {
  static const std::uint64_t seed = [] {
    const std::string given = env_text("QM_PROOF_SEED");
    if (!given.empty()) return static_cast<std::uint64_t>(std::stoull(given));
    return static_cast<std::uint64_t>(std::random_device{}()) % 1'000'000;
  }();
  return seed;
}

std::string seed_note(std::uint64_t seed) {
  return "replay with QM_PROOF_SEED=" + std::to_string(seed);
}

std::uint64_t SeededStream::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Fixture make_fixture(const fs::path& out, FixtureSize size, std::uint64_t seed) {
  Fixture fx;
  fs::create_directories(out);
  const json exp = test::generate_fixture(
      out, "--seed " + std::to_string(seed % 100'000 + 1) + " --messages " +
               std::to_string(size.messages) + " --with-whatsapp --wa-messages " +
               std::to_string(size.wa_messages) + " --with-photos --photos-count " +
               std::to_string(size.photos) + " --udid proof-phone --expected full");
  if (exp.empty()) return fx;
  const fs::path root = exp["paths"]["root"].get<std::string>();
  fx.backup = root;
  for (const auto& m : exp["messages"])
    if (!m["upload"]["phantom"].get<bool>()) fx.messages.insert(m["id"].get<std::int64_t>());
  for (const auto& a : exp["attachments"]) {
    if (a["outcome"] != "uploadable") continue;
    const std::string fid = a["file_id"].get<std::string>();
    fx.media[a["id"].get<std::int64_t>()] = sha256_file(root / fid.substr(0, 2) / fid);
  }
  // The conversations a correct transformer makes: every message goes up in its chat,
  // and a message naming a file sends that file.
  for (const auto& c : exp["whatsapp"]["upload"]) {
    const std::string jid = c["chat_id"].get<std::string>();
    auto& ids = fx.wa_messages[jid];
    for (const auto& m : c["messages"]) {
      const std::string id = m["message_id"].get<std::string>();
      ids.insert(id);
      if (!m["filename"].is_null()) fx.wa_media.insert({id, jid});
    }
  }
  for (const auto& a : exp["photos"]["assets"])
    if (!a["resolved_file_id"].is_null()) fx.photos.insert(a["asset_id"].get<std::string>());
  return fx;
}

Rows query(const fs::path& db, const std::string& sql) {
  Rows out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(h);
    sqlite3_close(h);
    return out;
  }
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
    sqlite3_close(h);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      row.push_back(t == nullptr ? "NULL" : reinterpret_cast<const char*>(t));
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

Machine::Machine(const fs::path& root, const std::string& api_base)
    : root_(root), api_base_(api_base) {
  for (const char* d : {"home", "cfg", "tmp"}) fs::create_directories(root_ / d);
  keyring_ = std::make_unique<test::PrivateKeyring>(root_ / "keyring");
}

Machine::~Machine() {
  program_.reset();
  keyring_.reset();
}

bool Machine::has_keyring() const {
  return !keyring_->bus_address().empty();
}

bool Machine::start() {
  auto e = keyring_->env();
  e["HOME"] = (root_ / "home").string();
  e["XDG_CONFIG_HOME"] = (root_ / "cfg").string();
  e["TMPDIR"] = (root_ / "tmp").string();
  e["QUILLMARK_API_BASE"] = api_base_;
  e["TZ"] = "UTC";
  program_ = std::make_unique<test::HeadlessProgram>(e, stderr_file());
  return !program_->url().empty();
}

int Machine::login(const std::string& email, const std::string& password) {
  return program_->call("login", {{"email", email}, {"password", password}}).status;
}

test::BridgeAnswer Machine::sync(const fs::path& backup) {
  return program_->call("sync_all_sources",
                        {{"backupPath", backup.string()},
                         {"selection", {{"imessage", true}, {"whatsapp", true}, {"gallery", true}}},
                         {"mode", "forward"}},
                        std::chrono::minutes(30));
}

fs::path Machine::cache_db() const {
  return root_ / "cfg" / "com.harborvale.quillmark" / "quillmark.db";
}

fs::path Machine::staging_dir() const {
  return root_ / "tmp" / ("quillmark-" + std::to_string(::getuid())) / "quillmark_attachments";
}

fs::path Machine::wa_staging_dir() const {
  return staging_dir().parent_path() / "quillmark_wa_media";
}

fs::path Machine::gallery_cache_dir() const {
  return cache_db().parent_path() / "gallery_cache";
}

fs::path Machine::retry_media_dir() const {
  return root_ / "cfg" / "com.harborvale.quillmark" / "retry_media";
}

std::vector<std::string> Machine::log_lines() const {
  std::vector<std::string> out;
  const fs::path logs = root_ / "cfg" / "Quillmark" / "logs";
  if (!fs::exists(logs)) return out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::istringstream in(test::read_file(f));
    for (std::string line; std::getline(in, line);) out.push_back(line);
  }
  return out;
}

std::string Machine::tail(std::size_t n) const {
  std::string out = "standard error:\n" + test::read_file(stderr_file()) + "log:\n";
  const auto lines = log_lines();
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

Held held(const std::string& user) {
  Held h;
  // That user's state alone: the whole service's grows past what one answer may carry
  // over the trials of a long proof.
  const json all = test::ServiceStandin::instance().admin("GET", "state?user=" + user)["users"];
  if (!all.contains(user)) return h;
  const json& s = all[user];
  for (const auto& [chat, c] : s["imessages"]["chats"].items())
    for (const auto& m : c["messages"]) h.chats[chat].insert(m["message_id"].get<std::int64_t>());
  for (const auto& m : s["media"]) {
    if (m["source"] != "imessages") continue;
    const std::int64_t id = std::stoll(m["key"].get<std::string>());
    h.media[id] = m["sha256"].get<std::string>();
  }
  for (const auto& [id, n] : s["received"]["imessages"]["media"].items())
    h.media_received[std::stoll(id)] = n.get<int>();
  for (const auto& r : s["imessages"]["ranges"]) h.range_status.push_back(r["status"]);
  for (const auto& r : s["runs"]) h.run_ids.push_back(r["runId"]);
  for (const auto& [jid, c] : s["whatsapp"]["chats"].items())
    for (const auto& m : c["messages"]) h.wa_chats[jid].insert(m["message_id"].get<std::string>());
  for (const auto& r : s["whatsapp"]["ranges"]) h.wa_range_status.push_back(r["status"]);
  for (const auto& m : s["media"]) {
    if (m["source"] == "whatsapp")
      h.wa_media[{m["message_id"].get<std::string>(), m["chat_jid"].get<std::string>()}] =
          m["sha256"].get<std::string>();
    else if (m["source"] == "gallery")
      h.photos[m["asset_id"].get<std::string>()] = m["sha256"].get<std::string>();
  }
  return h;
}

std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (!it->is_directory()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

void expect_backup_held(const Held& h, const Fixture& fx) {
  std::set<std::int64_t> all;
  for (const auto& [chat, ids] : h.chats) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all, fx.messages) << "the iMessages held differ from the backup's uploadable ones";
  EXPECT_EQ(h.media, fx.media) << "the attachments held differ from the backup's uploadable ones";
  // A chat whose every message is left out is still closed, so it is held empty.
  std::map<std::string, std::set<std::string>> wa;
  for (const auto& [jid, ids] : h.wa_chats)
    if (!ids.empty()) wa[jid] = ids;
  std::map<std::string, std::set<std::string>> want;
  for (const auto& [jid, ids] : fx.wa_messages)
    if (!ids.empty()) want[jid] = ids;
  EXPECT_EQ(wa, want) << "the WhatsApp messages held differ from the backup's";
  std::set<WaKey> wa_files;
  for (const auto& [key, sha] : h.wa_media) wa_files.insert(key);
  EXPECT_EQ(wa_files, fx.wa_media) << "the WhatsApp files held differ from the backup's";
  std::set<std::string> photos;
  for (const auto& [id, sha] : h.photos) photos.insert(id);
  EXPECT_EQ(photos, fx.photos) << "the photos held differ from the phone's";
}

Rows checkpoints(const fs::path& cache_db) {
  Rows out = query(cache_db,
                   "SELECT last_known_id, first_known_id, run_start_anchor, run_in_progress "
                   "FROM im_checkpoint");
  for (auto& r : query(cache_db,
                       "SELECT message_guid, source, message_id, attachments_total, "
                       "attachments_resolved FROM im_guid_ledger ORDER BY message_guid"))
    out.push_back(std::move(r));
  for (auto& r : query(cache_db,
                       "SELECT 'wa', last_known_pk, first_known_pk, run_start_anchor, "
                       "run_in_progress FROM wa_checkpoint"))
    out.push_back(std::move(r));
  // The accounts differ between machines: only whether a forward run stayed unfinished.
  for (auto& r : query(cache_db, "SELECT 'im unfinished' FROM im_forward_unfinished"))
    out.push_back(std::move(r));
  for (auto& r : query(cache_db, "SELECT 'wa unfinished' FROM wa_forward_unfinished"))
    out.push_back(std::move(r));
  for (auto& r : query(cache_db, "SELECT 'gallery', last_photo_count FROM gallery_checkpoint"))
    out.push_back(std::move(r));
  return out;
}

namespace {
Rows synced_photos(const fs::path& cache_db) {
  return query(cache_db, "SELECT asset_id, sha256 FROM gallery_synced_assets ORDER BY asset_id");
}
}  // namespace

void expect_complete(Machine& m, const std::string& user, const Fixture& fx, const Held& reference,
                     const Rows& reference_checkpoints, const fs::path& reference_db,
                     const std::set<std::string>& reference_cache) {
  const fs::path db = m.cache_db();
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), Rows{{"ok"}});

  const Held h = held(user);
  EXPECT_EQ(h.chats, reference.chats) << "messages held per chat differ from the clean run's";
  std::set<std::int64_t> all;
  for (const auto& [chat, ids] : h.chats)
    for (std::int64_t id : ids)
      EXPECT_TRUE(all.insert(id).second) << "message " << id << " held in two chats";
  EXPECT_EQ(all, fx.messages) << "held messages differ from the backup's uploadable ones";
  EXPECT_EQ(h.media, fx.media) << "held files differ from the backup's uploadable ones";
  for (const auto& s : h.range_status) EXPECT_NE(s, "in_progress");
  EXPECT_EQ(h.wa_chats, reference.wa_chats)
      << "WhatsApp messages held per chat differ from the clean run's";
  EXPECT_EQ(h.wa_media, reference.wa_media)
      << "WhatsApp files held differ from the clean run's, or not byte for byte";
  for (const auto& s : h.wa_range_status) EXPECT_NE(s, "in_progress");
  EXPECT_EQ(h.photos, reference.photos)
      << "photos held differ from the clean run's, or not byte for byte";

  const Rows got = checkpoints(db);
  if (got != reference_checkpoints) {
    // Only the rows that differ: the ledger holds a row per message.
    std::string diff;
    const std::set<std::vector<std::string>> a(got.begin(), got.end());
    const std::set<std::vector<std::string>> b(reference_checkpoints.begin(),
                                               reference_checkpoints.end());
    for (const auto& r : a)
      if (!b.count(r)) diff += "  only here: " + json(r).dump() + "\n";
    for (const auto& r : b)
      if (!a.count(r)) diff += "  only in the clean run: " + json(r).dump() + "\n";
    ADD_FAILURE() << "checkpoints differ from the clean run's (" << got.size() << " rows, "
                  << reference_checkpoints.size() << " in the clean run):\n"
                  << diff;
  }
  // The photos known as sent are the clean run's, but for those whose answer was lost:
  // the service lists them as held, so they are skipped without being noted here.
  const Rows synced = synced_photos(db);
  const Rows reference_synced = synced_photos(reference_db);
  const std::set<std::vector<std::string>> known(reference_synced.begin(), reference_synced.end());
  for (const auto& r : synced)
    EXPECT_TRUE(known.count(r)) << "a photo noted as sent that the clean run does not note: "
                                << json(r).dump();
  EXPECT_EQ(query(db, "SELECT count(*) FROM failed_attachments"), Rows{{"0"}});
  EXPECT_EQ(query(db, "SELECT count(*) FROM wa_failed_media"), Rows{{"0"}});
  EXPECT_EQ(query(db, "SELECT count(*) FROM gallery_failed_media"), Rows{{"0"}});
  EXPECT_FALSE(fs::exists(m.staging_dir())) << "a run's staged copies are left behind";
  EXPECT_EQ(files_under(m.wa_staging_dir()), std::set<std::string>())
      << "a WhatsApp run's staged copies are left behind";
  EXPECT_EQ(files_under(m.gallery_cache_dir()), reference_cache)
      << "the photo cache differs from the clean run's";
  EXPECT_EQ(files_under(m.retry_media_dir()), std::set<std::string>())
      << "retry copies are left behind";

  // Every finished run's record went up once (the sync and the further run at least);
  // none waits in the outbox.
  EXPECT_EQ(query(db, "SELECT count(*) FROM sync_runs"), Rows{{"0"}});
  const std::set<std::string> pushed(h.run_ids.begin(), h.run_ids.end());
  EXPECT_EQ(pushed.size(), h.run_ids.size()) << "a run record is held twice";
  EXPECT_GE(pushed.size(), 2u);
}

void hold_request(const std::string& gate, const std::string& endpoint, std::size_t n, bool handled,
                  const std::optional<std::string>& method,
                  const std::optional<std::string>& only) {
  json script = json::array();
  if (n > 1) script.push_back({{"action", "pass"}, {"times", n - 1}});
  json hold = {{"hold", gate}};
  if (!handled) hold["action"] = "drop";
  script.push_back(hold);
  if (only)
    for (auto& e : script) e["only"] = *only;
  test::ServiceStandin::instance().script(endpoint, script, method);
}

bool gate_waiting(const std::string& gate) {
  const json g = test::ServiceStandin::instance().admin("GET", "gates")["gates"];
  return g.contains(gate) && g[gate]["waiting"].get<int>() > 0;
}

void await_pushes(Machine& m) {
  EXPECT_TRUE(test::eventually([&] {
    return query(m.cache_db(), "SELECT count(*) FROM sync_runs") == Rows{{"0"}};
  })) << "run records not pushed";
}

void expect_nothing_resent(Machine& m, const Fixture& fx) {
  auto& svc = test::ServiceStandin::instance();
  const std::size_t stores = svc.count_requests("imessages/store");
  const std::size_t uploads = svc.count_requests("imessages/media_upload");
  const std::size_t wa_stores = svc.count_requests("whatsapp/store");
  const std::size_t wa_uploads = svc.count_requests("whatsapp/media_upload");
  const std::size_t photo_batches = svc.count_requests("gallery/upload_with_status");
  auto r = m.sync(fx.backup);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  for (const char* source : {"imessage", "whatsapp", "gallery"})
    EXPECT_EQ(r.body[source]["success"], true) << source << ": " << r.body.dump();
  const json log = svc.requests("imessages/store");
  for (std::size_t i = stores; i < log.size(); ++i) {
    ASSERT_FALSE(log[i]["json"].is_null()) << "a large store went up again";
    for (const auto& c : log[i]["json"]) EXPECT_TRUE(c["messages"].empty()) << c.dump();
  }
  const json wa_log = svc.requests("whatsapp/store");
  for (std::size_t i = wa_stores; i < wa_log.size(); ++i) {
    ASSERT_FALSE(wa_log[i]["json"].is_null()) << "a large WhatsApp store went up again";
    for (const auto& c : wa_log[i]["json"]["conversations"])
      EXPECT_TRUE(c["messages"].empty()) << c.dump();
  }
  EXPECT_EQ(svc.count_requests("imessages/media_upload"), uploads) << "files went up again";
  EXPECT_EQ(svc.count_requests("whatsapp/media_upload"), wa_uploads)
      << "WhatsApp files went up again";
  EXPECT_EQ(svc.count_requests("gallery/upload_with_status"), photo_batches)
      << "photos went up again";
}

}  // namespace qm::proof
