#pragma once
// What the proofs share: their scale and seed, one person's machine running the real
// program (home, private session bus with a keyring, the program), and the end state a
// finished sync must leave, read from the program's files and the service stand-in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/headless_program.h"
#include "support/service_fixture.h"
#include "support/test_env.h"

namespace qm::proof {

// CI runs a small scale; QM_PROOF_SCALE=full the long one.
struct ProofScale {
  bool full = false;
  int crash_messages = 10'000;
  int crash_wa_messages = 2'000;
  int crash_photos = 30;
  int crash_trials = 5;
  int soak_messages = 2'000;
  int soak_wa_messages = 500;
  int soak_photos = 20;
  int soak_seeds = 1;
  // Backfills send 500 messages a batch: three batches of each kind.
  int seq_messages = 1'200;
  int seq_mac_only_messages = 60;  // also: Mac-only messages in the phone's chats, phone
                                   // messages the Mac lacks
  int seq_newer_messages = 24;     // in the later backup (half as many WhatsApp ones)
  int seq_late_wa_messages = 8;    // WhatsApp rows that reached the phone late
  int seq_late_messages = 8;       // iMessages that reached the phone late
  int seq_wa_messages = 1'100;
  int seq_photos = 12;
  int seq_steps = 24;
  int seq_seeds = 1;
};
ProofScale proof_scale();

// The proofs' fixture: the service stand-in reset, a test folder, and a skip when the
// fixture generator cannot run.
class ProofTest : public test::ServiceTest {
 protected:
  void SetUp() override;
  test::TempDir dir;
};

// QM_PROOF_SEED when set, else a fresh one; every failure message carries it.
std::uint64_t proof_seed();
std::string seed_note(std::uint64_t seed);

// A deterministic stream of numbers from a seed (splitmix64).
class SeededStream {
 public:
  explicit SeededStream(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, n).
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t state_;
};

// A WhatsApp file's key on the service: message id and chat JID.
using WaKey = std::pair<std::string, std::string>;

// The generated phone backup the proofs sync (iMessage, WhatsApp and the photo library),
// and what a correct sync stores of it.
struct Fixture {
  std::filesystem::path backup;                              // the backup folder (<udid>/)
  std::set<std::int64_t> messages;                           // uploadable message ids
  std::map<std::int64_t, std::string> media;                 // uploadable attachment id -> sha256
  std::map<std::string, std::set<std::string>> wa_messages;  // chat JID -> message ids
  std::set<WaKey> wa_media;                                  // messages whose file goes up
  std::set<std::string> photos;                              // assets whose file is on the phone
};
struct FixtureSize {
  int messages = 0;
  int wa_messages = 0;
  int photos = 0;
};
Fixture make_fixture(const std::filesystem::path& out, FixtureSize size, std::uint64_t seed);

// Every (non-empty) table row of the cache database the checkpoints live in, as text.
using Rows = std::vector<std::vector<std::string>>;
Rows query(const std::filesystem::path& db, const std::string& sql);

// One person's machine: its own home, configuration and temporary folders, a private
// D-Bus session with an unlocked keyring (which outlives a killed program, as the
// desktop session does), and the program on them.
class Machine {
 public:
  Machine(const std::filesystem::path& root, const std::string& api_base);
  ~Machine();
  bool has_keyring() const;

  // Starts the program; false when it did not print its address.
  bool start();
  test::HeadlessProgram& program() { return *program_; }
  // Signs in; the answer's status (200 when signed in).
  int login(const std::string& email, const std::string& password);
  // A forward sync of the phone backup's sources: iMessage, WhatsApp and the photos.
  test::BridgeAnswer sync(const std::filesystem::path& backup);

  std::filesystem::path cache_db() const;
  std::filesystem::path staging_dir() const;
  std::filesystem::path wa_staging_dir() const;
  std::filesystem::path gallery_cache_dir() const;
  std::filesystem::path retry_media_dir() const;
  std::filesystem::path stderr_file() const { return root_ / "program.stderr"; }
  // Every line of the program's log files.
  std::vector<std::string> log_lines() const;
  // The program's standard error and the last `n` log lines, for a failure message.
  std::string tail(std::size_t n = 40) const;

 private:
  std::filesystem::path root_;
  std::string api_base_;
  std::unique_ptr<test::PrivateKeyring> keyring_;
  std::unique_ptr<test::HeadlessProgram> program_;
};

// The service stand-in's view of one account.
struct Held {
  std::map<std::string, std::set<std::int64_t>> chats;    // chat -> message ids stored
  std::map<std::int64_t, std::string> media;              // attachment id -> sha256 stored
  std::map<std::int64_t, int> media_received;             // attachment id -> arrivals
  std::vector<std::string> range_status;                  // every range's status
  std::vector<std::string> run_ids;                       // run records, in arrival order
  std::map<std::string, std::set<std::string>> wa_chats;  // chat JID -> message ids stored
  std::map<WaKey, std::string> wa_media;                  // file key -> sha256 stored
  std::vector<std::string> wa_range_status;               // every WhatsApp range's status
  std::map<std::string, std::string> photos;              // asset id -> sha256 stored
};
Held held(const std::string& user);

// The checkpoints a finished forward run leaves: the checkpoint row and the GUID ledger,
// without the account id and time stamps.
Rows checkpoints(const std::filesystem::path& cache_db);

// Files under `dir` (relative paths), none when it does not exist.
std::set<std::string> files_under(const std::filesystem::path& dir);

// Checks that a clean run of `fx` stored what the backup holds: every uploadable
// iMessage and WhatsApp message in its chat, every uploadable file, the phone's photos.
void expect_backup_held(const Held& h, const Fixture& fx);

// Checks the state a completed sync of `fx` must leave (the program stopped):
// an intact cache database, every uploadable message held once in the chat the
// reference holds it in and nothing else, every uploadable file and photo held byte for
// byte as the reference holds it, checkpoints equal to the reference's, no open range,
// nothing left to retry, no staged or stray copy, every run record pushed once.
// `reference_db` is the clean run's cache database, `reference_cache` what it left in
// the photo cache.
void expect_complete(Machine& m, const std::string& user, const Fixture& fx, const Held& reference,
                     const Rows& reference_checkpoints, const std::filesystem::path& reference_db,
                     const std::set<std::string>& reference_cache);

// Holds the `n`-th request to `endpoint` (from 1) at the gate `gate` (a gate stays open
// once opened, so each hold has its own); when `handled` the stand-in handles it once
// the gate opens, else it drops it. `only` ("closing" or "messages") counts and holds
// only those message store requests.
void hold_request(const std::string& gate, const std::string& endpoint, std::size_t n, bool handled,
                  const std::optional<std::string>& method = std::nullopt,
                  const std::optional<std::string>& only = std::nullopt);
// Whether a request waits at the gate now.
bool gate_waiting(const std::string& gate);

// Waits until every run record the machine finished has left its outbox (pushed).
void await_pushes(Machine& m);

// Runs one more sync and expects it to send no message, no file and no photo.
void expect_nothing_resent(Machine& m, const Fixture& fx);

}  // namespace qm::proof
