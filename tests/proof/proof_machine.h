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
#include <set>
#include <string>
#include <vector>

#include "support/headless_program.h"
#include "support/test_env.h"

namespace qm::proof {

// CI runs a small scale; QM_PROOF_SCALE=full the long one.
struct ProofScale {
  bool full = false;
  int crash_messages = 10'000;
  int crash_trials = 5;
  int soak_messages = 2'000;
  int soak_seeds = 1;
};
ProofScale proof_scale();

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

// The generated phone backup the proofs sync, and what a correct sync stores of it.
struct Fixture {
  std::filesystem::path backup;               // the backup folder (<udid>/)
  std::set<std::int64_t> messages;            // uploadable message ids
  std::map<std::int64_t, std::string> media;  // uploadable attachment id -> sha256
};
Fixture make_fixture(const std::filesystem::path& out, int messages, std::uint64_t seed);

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
  // A forward sync of the phone backup's iMessage source.
  test::BridgeAnswer sync(const std::filesystem::path& backup);

  std::filesystem::path cache_db() const;
  std::filesystem::path staging_dir() const;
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
  std::map<std::string, std::set<std::int64_t>> chats;  // chat -> message ids stored
  std::map<std::int64_t, std::string> media;            // attachment id -> sha256 stored
  std::map<std::int64_t, int> media_received;           // attachment id -> arrivals
  std::vector<std::string> range_status;                // every range's status
  std::vector<std::string> run_ids;                     // run records, in arrival order
};
Held held(const std::string& user);

// The checkpoints a finished forward run leaves: the checkpoint row and the GUID ledger,
// without the account id and time stamps.
Rows checkpoints(const std::filesystem::path& cache_db);

// Checks the state a completed sync of `fx` must leave (the program stopped):
// an intact cache database, every uploadable message held once in the chat the
// reference holds it in and nothing else, every uploadable file held byte for byte,
// checkpoints equal to the reference's, no open range, nothing left to retry, no staged
// or stray copy, every run record pushed once.
void expect_complete(Machine& m, const std::string& user, const Fixture& fx, const Held& reference,
                     const Rows& reference_checkpoints);

// Waits until every run record the machine finished has left its outbox (pushed).
void await_pushes(Machine& m);

// Runs one more sync and expects it to send no message and no file.
void expect_nothing_resent(Machine& m, const Fixture& fx);

}  // namespace qm::proof
