// The run-history outbox and listing against the service stand-in, each beside its
// floor in the same run:
// - 1,000 pending records flushed one request at a time, beside one curl process
//   posting the same 1,000 bodies one after the other on one connection (goal <= 1.2 x);
// - "list_sync_runs" over 100 local and 100 service records, beside curl asking
//   "sync-runs?limit=100" (goal <= 1.5 x).
// Each floor prints the ratio of the pair (mean wall time per iteration).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>

#include "bench_support.h"
#include "db/cache_db.h"
#include "orchestrator/run_history_service.h"
#include "orchestrator/run_history_store.h"
#include "orchestrator/sync_commands.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/secret_store.h"
#include "shell/event_hub.h"
#include "shell/headless_app.h"
#include "shell/local_scope.h"
#include "state/app_state.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::FixedToken;
using qm::orchestrator::RunHistoryService;
using qm::orchestrator::RunHistoryStore;
using qm::orchestrator::SyncRunRecord;
using qm::platform::Json;

constexpr int kRecords = 1000;

// Mean wall seconds per iteration of each measured step, for the ratio lines.
double g_flush = 0, g_list = 0;

double mean_seconds(const std::chrono::steady_clock::duration& total, std::int64_t n) {
  return n == 0 ? 0.0 : std::chrono::duration<double>(total).count() / static_cast<double>(n);
}

// The stand-in's account for the whole run.
struct Service {
  std::string base;
  std::string token;
  std::string user;
  fs::path dir;
  std::shared_ptr<qm::platform::HttpClient> http = std::make_shared<qm::platform::HttpClient>();
  ~Service() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Service& service() {
  static Service s = [] {
    Service out;
    out.base = qm::bench::standin().base;
    out.user = qm::bench::seed_user("history@example.com");
    out.token = qm::bench::login("history@example.com");
    out.dir = fs::temp_directory_path() / ("qm-history-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.dir);
    return out;
  }();
  return s;
}

// A record as the sync command writes it: two sources with their counts.
SyncRunRecord record(int i) {
  SyncRunRecord r;
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  r.run_id = id;
  r.started_at = "2024-05-01T10:00:00Z";
  char finished[32];
  std::snprintf(finished, sizeof finished, "2024-05-%02dT%02d:%02d:00Z", 1 + i / 1440 % 28,
                i / 60 % 24, i % 60);
  r.finished_at = finished;
  r.mode = "forward";
  r.date_from = "2024-01-01T00:00:00Z";
  r.date_to = "2024-05-01T00:00:00Z";
  for (const char* src : {"imessage", "whatsapp"}) {
    qm::orchestrator::SourceResult res;
    res.attempted = res.success = true;
    res.messages_synced = 1200;
    res.media_synced = 80;
    Json j = qm::orchestrator::to_json(res);
    j["source"] = src;
    j["chatIds"] = Json::array({"chat-1", "chat-2", "chat-3"});
    r.sources.push_back(std::move(j));
  }
  return r;
}

std::shared_ptr<qm::auth::SessionSlot> session_of(const Service& s) {
  auto slot = std::make_shared<qm::auth::SessionSlot>();
  qm::auth::TokenSession t;
  t.access_token = s.token;
  t.user_id = s.user;
  slot->session = t;
  return slot;
}

void BM_OutboxFlush1000(benchmark::State& state) {
  auto& s = service();
  const std::string db = (s.dir / "flush.db").string();
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(db);
    auto store = RunHistoryStore::open(db).value();
    for (int i = 0; i < kRecords; ++i) (void)store.insert(s.user, record(i));
    RunHistoryService svc(store, s.http, s.base, session_of(s),
                          std::make_shared<FixedToken>(s.token));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    svc.flush_pending(s.user);
    spent += std::chrono::steady_clock::now() - t0;
    state.PauseTiming();
    if (store.query_records(qm::orchestrator::kPendingRunsSql, {s.user}).value().size() != 0)
      state.SkipWithError("records left pending");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
  g_flush = mean_seconds(spent, state.iterations());
}
BENCHMARK(BM_OutboxFlush1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlPost1000(benchmark::State& state) {
  auto& s = service();
  const fs::path config = s.dir / "post.curl";
  {
    std::ofstream cfg(config);
    for (int i = 0; i < kRecords; ++i) {
      const fs::path body = s.dir / ("run_" + std::to_string(i) + ".json");
      std::ofstream(body) << qm::orchestrator::to_json(record(i)).dump();
      if (i > 0) cfg << "next\n";
      cfg << "url = \"" << s.base << "sync-runs\"\n"
          << "header = \"Authorization: Bearer " << s.token << "\"\n"
          << "header = \"Content-Type: application/json\"\n"
          << "data-binary = \"@" << body.string() << "\"\n"
          << "output = \"/dev/null\"\nsilent\nfail\n";
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (std::system(("curl -K '" + config.string() + "'").c_str()) != 0)
      state.SkipWithError("curl failed");
  }
  const double curl = mean_seconds(std::chrono::steady_clock::now() - t0, state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRecords);
  if (g_flush > 0 && curl > 0) {
    state.counters["flush_vs_curl"] = g_flush / curl;
    std::printf(
        "run_history_bench: outbox flush of %d %.2f s vs curl %.2f s: %.2fx (goal <= 1.2)\n",
        kRecords, g_flush, curl, g_flush / curl);
  }
}
BENCHMARK(BM_CurlPost1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 100 records on the service and 100 others waiting in the outbox of a signed-in state.
std::shared_ptr<qm::state::AppState> listing_state() {
  static std::shared_ptr<qm::state::AppState> st = [] {
    auto& s = service();
    const fs::path home = s.dir / "home";
    fs::create_directories(home / "cfg");
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    qm::platform::set_secret_store(std::make_shared<qm::platform::MemorySecretStore>());
    auto app = std::make_shared<qm::shell::HeadlessApp>(qm::shell::EventHub::create(),
                                                        std::make_shared<qm::shell::LocalScope>());
    auto state = qm::state::AppState::create(app, s.base);
    state->mark_bootstrap_done();
    {
      std::unique_lock lock(state->session->mu);
      state->session->session = session_of(s)->session;
      state->session->session->expires_utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() + std::chrono::hours(1));
    }
    auto store = RunHistoryStore::open(qm::db::cache_db_path().value()).value();
    RunHistoryService svc(store, s.http, s.base, state->session,
                          std::make_shared<FixedToken>(s.token));
    for (int i = 0; i < 100; ++i) (void)svc.push(record(5000 + i), s.user);
    for (int i = 0; i < 100; ++i) (void)store.insert(s.user, record(6000 + i));
    return state;
  }();
  return st;
}

void BM_ListSyncRuns100(benchmark::State& state) {
  auto st = listing_state();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Json runs = qm::orchestrator::list_sync_runs(st, 100);
    if (runs.size() != 100) state.SkipWithError("expected 100 runs");
    benchmark::DoNotOptimize(runs);
  }
  g_list = mean_seconds(std::chrono::steady_clock::now() - t0, state.iterations());
}
BENCHMARK(BM_ListSyncRuns100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_CurlListRuns100(benchmark::State& state) {
  listing_state();
  auto& s = service();
  const std::string cmd = "curl -s -f -o /dev/null -H 'Authorization: Bearer " + s.token + "' '" +
                          s.base + "sync-runs?limit=100'";
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  const double curl = mean_seconds(std::chrono::steady_clock::now() - t0, state.iterations());
  if (g_list > 0 && curl > 0) {
    state.counters["list_vs_curl"] = g_list / curl;
    std::printf(
        "run_history_bench: list_sync_runs 100+100 %.1f ms vs curl %.1f ms: %.2fx (goal <= 1.5)\n",
        g_list * 1e3, curl * 1e3, g_list / curl);
  }
}
BENCHMARK(BM_CurlListRuns100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
