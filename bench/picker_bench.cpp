// The chat picker on a backup of one million iMessage messages in 10,000 chats and
// 200,000 WhatsApp messages in 1,000 chats: the full listing with an empty cache and
// from the cache, the names-only pass, both counting commands, and peak memory. Beside it the
// floor: the sqlite3 command-line tool running the listing's grouping statements, one process per
// database, both started together. The backup is generated once into the build folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/backup_folder.h"
#include "picker/chat_list.h"
#include "picker/counts_commands.h"
#include "picker/imessage_sql.h"
#include "picker/wa_chats.h"
#include "shell/event_hub.h"
#include "shell/headless_app.h"
#include "shell/local_scope.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kUdid = "bench-picker-1m";

fs::path data_dir() {
  return fs::path(QM_BINARY_DIR) / "bench-data" / "picker_1m";
}

fs::path ensure_backup(std::string& err) {
  static std::string cached_err;
  static fs::path cached = [] {
    const fs::path dir = data_dir();
    const fs::path root = dir / kUdid;
    if (fs::exists(dir / ".complete") && fs::exists(root / "Manifest.db")) return root;
    fs::create_directories(dir);
    const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                            "/tests/standin/gen_backup.py' --out '" + dir.string() +
                            "' --seed 1 --messages 1000000 --chats 10000 --with-whatsapp " +
                            "--wa-messages 200000 --wa-chats 1000 --udid " + kUdid +
                            " --expected summary --heic-source none >/dev/null";
    std::fprintf(stderr, "generating the picker backup once into %s ...\n", dir.c_str());
    if (std::system(cmd.c_str()) != 0) {
      cached_err = "the fixture generator failed (python3 needed): " + cmd;
      return fs::path();
    }
    std::ofstream(dir / ".complete") << "ok";
    return root;
  }();
  err = cached_err;
  return cached;
}

double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct Env {
  std::shared_ptr<qm::state::AppState> st;
  Env() {
    const fs::path home = data_dir() / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("QUILLMARK_LOG", "warn", 1);
    auto app = std::make_shared<qm::shell::HeadlessApp>(qm::shell::EventHub::create(),
                                                        std::make_shared<qm::shell::LocalScope>());
    st = qm::state::AppState::create(app, "http://127.0.0.1:9/");
    st->mark_bootstrap_done();
  }
};

Env& env() {
  static Env e;
  return e;
}

// The floor: both databases' grouping statements in the sqlite3 tool, started together.
double floor_seconds(const fs::path& root) {
  const auto sms = qm::db::backup_db_path(root, "HomeDomain", "Library/SMS/sms.db");
  const auto wa = qm::db::backup_db_path(root, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
                                         "ChatStorage.sqlite");
  if (!sms) return -1;
  namespace sql = qm::picker::im_sql;
  const fs::path dir = data_dir();
  std::ofstream(dir / "floor_sms.sql") << ".parameter set ?1 0\n.parameter set ?2 0\n"
                                       << "CREATE TEMP TABLE qm_uploaded (guid TEXT PRIMARY KEY);\n"
                                       << sql::kChatsModern << ";\n"
                                       << sql::msg_counts_modern() << ";\n"
                                       << sql::att_counts_modern() << ";\n";
  std::string cmd = "sqlite3 'file:" + sms->string() + "?immutable=1' < '" +
                    (dir / "floor_sms.sql").string() + "' > /dev/null &";
  if (wa) {
    std::ofstream(dir / "floor_wa.sql") << ".parameter set ?1 0\n.parameter set ?2 0\n"
                                        << qm::picker::wa_sql::sessions() << ";\n"
                                        << qm::picker::wa_sql::msg_counts() << ";\n"
                                        << qm::picker::wa_sql::media_counts() << ";\n";
    cmd += " sqlite3 'file:" + wa->string() + "?immutable=1' < '" +
           (dir / "floor_wa.sql").string() + "' > /dev/null &";
  }
  cmd = "sh -c \"" + cmd + " wait\"";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The generated backup; empty (and the benchmark skipped) when it cannot be made.
fs::path backup_or_skip(benchmark::State& state) {
  std::string err;
  fs::path root = ensure_backup(err);
  if (root.empty()) state.SkipWithError(err.c_str());
  return root;
}

void run_listing(benchmark::State& state, bool names_only, bool cached) {
  const fs::path root = backup_or_skip(state);
  if (root.empty()) return;
  auto& e = env();
  const double rss_before = peak_rss_mib();
  std::size_t chats = 0;
  double total = 0;
  if (cached)
    (void)qm::picker::list_backup_chats_inner(*e.st, root.string(), std::nullopt, std::nullopt,
                                              names_only);
  for (auto _ : state) {
    if (!cached) qm::state::clear_chat_list_cache(*e.st->chat_list_cache);
    const auto t0 = Clock::now();
    auto r = qm::picker::list_backup_chats_inner(*e.st, root.string(), std::nullopt, std::nullopt,
                                                 names_only);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().fmt().c_str());
      return;
    }
    chats = (*r)["imessage"].size() + (*r)["whatsapp"].size();
  }
  state.counters["chats"] = static_cast<double>(chats);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
  if (!cached && !names_only) {
    const double floor = floor_seconds(root);
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["floor_s"] = floor;
    state.counters["ratio_to_floor"] = floor > 0 ? mean / floor : 0;
  }
}

void BM_ListBackupChatsCold(benchmark::State& state) {
  run_listing(state, false, false);
}
void BM_ListBackupChatsCached(benchmark::State& state) {
  run_listing(state, false, true);
}
void BM_ListBackupChatNames(benchmark::State& state) {
  run_listing(state, true, false);
}

// Signed out against an unreachable service: every message counts as new. The sync
// states fail only after the client's retries (about 3.5 s of waiting, both fetches
// side by side), so the CPU time is the databases' and the files' own.
void run_count(benchmark::State& state, bool new_content) {
  const fs::path root = backup_or_skip(state);
  if (root.empty()) return;
  auto& e = env();
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    auto r = new_content ? qm::picker::count_new_content(*e.st, root.string(), {})
                         : qm::picker::count_backup_messages(*e.st, root.string(), {});
    if (!r) {
      state.SkipWithError(r.error().fmt().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
}

void BM_CountBackupMessages(benchmark::State& state) {
  run_count(state, false);
}
void BM_CountNewContent(benchmark::State& state) {
  run_count(state, true);
}

BENCHMARK(BM_ListBackupChatsCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ListBackupChatsCached)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ListBackupChatNames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CountBackupMessages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CountNewContent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
