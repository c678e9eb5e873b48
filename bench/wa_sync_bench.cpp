// The WhatsApp forward run end to end: a generated store of 200,000 messages with 2,000
// media files taken to a fresh stand-in user (messages/s, media/s, peak RSS), and the
// reader alone beside the floor in the same run: the sqlite3 command-line tool reading
// the same rows with the reader's statements from the same private copy. The reader is
// timed up to the rows alone, up to the held records a backfill sends from, and up to the
// store bodies a forward run sends (records written out as they are made). Goals: the
// last two <= 2 x the floor; the run's peak RSS <= 3 x the store bodies it sent + 100 MiB.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "bench_support.h"
#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_run_steps.h"
#include "whatsapp/wa_runs.h"
#include "whatsapp/wa_statements.h"
#include "whatsapp/wa_transformer.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::FixedToken;
using qm::bench::in_child;
using qm::bench::Measured;
using qm::bench::NoEvents;

constexpr int kMessages = 200'000;
constexpr int kMedia = 2'000;
const char* kUdid = "bench-wa-200k";

fs::path backup_root() {
  static fs::path root = [] {
    fs::path dir = fs::path(QM_BINARY_DIR) / "bench-data" / "wa_200k";
    fs::path r = dir / kUdid;
    if (fs::exists(dir / ".complete") && fs::exists(r / "Manifest.db")) return r;
    fs::create_directories(dir);
    const std::string cmd =
        std::string("python3 '") + QM_SOURCE_DIR + "/tests/standin/gen_backup.py' --out '" +
        dir.string() + "' --seed 9 --messages 10 --with-whatsapp --wa-messages " +
        std::to_string(kMessages) + " --wa-media " + std::to_string(kMedia) + " --udid " + kUdid +
        " --expected summary --heic-source none >/dev/null";
    std::fprintf(stderr, "generating the WhatsApp benchmark backup once into %s ...\n",
                 dir.c_str());
    if (std::system(cmd.c_str()) != 0) return fs::path();
    std::ofstream(dir / ".complete") << "ok";
    return r;
  }();
  return root;
}

Measured g_floor, g_rows, g_reader, g_writer, g_run;
double g_store_body_mib = 0;

// The reader's statements, unbounded, as the sqlite3 tool runs them.
std::string floor_script(const fs::path& db) {
  namespace st = qm::whatsapp::wa_statements;
  std::string s = ".parameter init\n";
  for (int i = 1; i <= 4; ++i) s += ".parameter set ?" + std::to_string(i) + " 0\n";
  s += ".output /dev/null\n";
  for (const std::string& q :
       {std::string(st::kSessions), std::string(st::kPushNames), std::string(st::kGroupMembers),
        st::messages(0), st::media_items(0, true)})
    s += q + ";\n";
  const fs::path script = db.parent_path() / "floor.sql";
  std::ofstream(script) << s;
  return "sqlite3 -readonly '" + db.string() + "' < '" + script.string() + "'";
}

void BM_WaSqliteFloor(benchmark::State& state) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  qm::bench::standin();  // private temporary folders for the copy
  for (auto _ : state) {
    g_floor = in_child([](Measured& m) {
      auto copy = qm::whatsapp::wa_parser::copy_chat_storage(backup_root().string());
      if (!copy || !*copy) return false;
      const std::string cmd = floor_script((*copy)->db_path);
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = std::system(cmd.c_str()) == 0;
      m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return ok;
    });
    state.SetIterationTime(g_floor.seconds);
  }
  if (!g_floor.ok) state.SkipWithError("sqlite3 failed");
}
BENCHMARK(BM_WaSqliteFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Parse and `transform` of the backup's copy in a child of its own; answers the peak RSS.
template <class Transform>
void parse_and(benchmark::State& state, Measured& out, Transform transform) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  for (auto _ : state) {
    out = in_child([&](Measured& m) {
      auto copy = qm::whatsapp::wa_parser::copy_chat_storage(backup_root().string());
      if (!copy || !*copy) return false;
      const auto t0 = std::chrono::steady_clock::now();
      qm::whatsapp::WaParseArgs a;
      a.backup_root = backup_root().string();
      auto parsed = qm::whatsapp::wa_parser::parse_copy(std::move(**copy), a);
      if (!parsed) return false;
      transform(*parsed);
      m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      m.messages = static_cast<double>(parsed->messages.size());
      return true;
    });
    state.SetIterationTime(out.seconds);
  }
  if (!out.ok) state.SkipWithError("parse failed");
  state.counters["messages_per_s"] = out.messages / out.seconds;
  state.counters["peak_rss_mib"] = out.peak_rss_mib;
  state.counters["vs_floor"] = out.seconds / g_floor.seconds;
}

// As a backfill reads: every record held.
void BM_WaParseTransform(benchmark::State& state) {
  parse_and(state, g_reader, [](qm::whatsapp::WaParseResult& parsed) {
    auto slice = qm::whatsapp::transform_slice(parsed, false);
    benchmark::DoNotOptimize(slice);
  });
}
BENCHMARK(BM_WaParseTransform)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The rows alone, read into the parse result: what the two forms below build on.
void BM_WaParseRows(benchmark::State& state) {
  parse_and(state, g_rows,
            [](qm::whatsapp::WaParseResult& parsed) { benchmark::DoNotOptimize(parsed); });
}
BENCHMARK(BM_WaParseRows)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// As a forward run reads: each record written into its store body as it is made.
void BM_WaParseStoreBodies(benchmark::State& state) {
  parse_and(state, g_writer, [](qm::whatsapp::WaParseResult& parsed) {
    auto slice = qm::whatsapp::store_slice(parsed);
    benchmark::DoNotOptimize(slice);
  });
}
BENCHMARK(BM_WaParseStoreBodies)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WaForwardRun(benchmark::State& state) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  auto& s = qm::bench::standin();
  const std::string user = qm::bench::seed_user("wa@example.com");
  const std::string token = qm::bench::login("wa@example.com");
  for (auto _ : state) {
    g_run = in_child([&](Measured& m) {
      qm::whatsapp::WaRunContext c;
      c.events = std::make_shared<NoEvents>();
      c.http = std::make_shared<qm::platform::HttpClient>();
      c.api_base = s.base;
      c.tokens = std::make_shared<FixedToken>(token);
      c.cache_db_path = (s.dir / "cfg" / "wa_bench.db").string();
      c.user_id = user;
      c.image_processing_enabled = false;
      c.update_sync_complete = [](bool) -> qm::Result<void> { return {}; };
      qm::platform::CancellationToken cancel;
      auto r = qm::whatsapp::run_whatsapp(c, {}, backup_root().string(), std::nullopt, std::nullopt,
                                          std::nullopt, cancel);
      if (!r) {
        std::fprintf(stderr, "run failed: %s\n", r.error().message().c_str());
        return false;
      }
      m.messages = static_cast<double>(r->messages_uploaded.value_or(0));
      m.attachments = static_cast<double>(r->media_uploaded.value_or(0));
      return true;
    });
    state.SetIterationTime(g_run.seconds);
  }
  if (!g_run.ok) state.SkipWithError("forward run failed");
  double bytes = 0;
  const auto stores =
      qm::bench::standin_call("GET", "__admin/requests?endpoint=whatsapp/store")["requests"];
  for (const auto& r : stores) bytes += r["body_bytes"].get<double>();
  g_store_body_mib = bytes / 1048576.0;
  const double parse_ratio = g_reader.seconds / g_floor.seconds;
  const double write_ratio = g_writer.seconds / g_floor.seconds;
  const double rss_goal = 3 * g_store_body_mib + 100;
  state.counters["messages_per_s"] = g_run.messages / g_run.seconds;
  state.counters["media_per_s"] = g_run.attachments / g_run.seconds;
  state.counters["peak_rss_mib"] = g_run.peak_rss_mib;
  state.counters["parse_vs_floor"] = parse_ratio;
  std::printf(
      "wa_sync_bench: forward run %.2f s (%.0f msg/s, %.0f media/s), peak RSS %.0f MiB\n"
      "wa_sync_bench: parse alone %.2f s vs sqlite3 %.2f s: %.2fx\n"
      "wa_sync_bench: parse + held records %.2f s vs sqlite3 %.2f s: %.2fx (goal <= 2)\n"
      "wa_sync_bench: parse + store bodies %.2f s vs sqlite3 %.2f s: %.2fx (goal <= 2), peak RSS "
      "%.0f MiB vs %.0f MiB held\n"
      "wa_sync_bench: peak RSS %.0f MiB vs 3 x %.1f MiB of store bodies (%zu requests) + 100 "
      "MiB = %.0f MiB: %.2fx of the goal\n",
      g_run.seconds, g_run.messages / g_run.seconds, g_run.attachments / g_run.seconds,
      g_run.peak_rss_mib, g_rows.seconds, g_floor.seconds, g_rows.seconds / g_floor.seconds,
      g_reader.seconds, g_floor.seconds, parse_ratio, g_writer.seconds, g_floor.seconds,
      write_ratio, g_writer.peak_rss_mib, g_reader.peak_rss_mib, g_run.peak_rss_mib,
      g_store_body_mib, stores.size(), rss_goal, g_run.peak_rss_mib / rss_goal);
}
BENCHMARK(BM_WaForwardRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
