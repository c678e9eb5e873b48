// Image preparation throughput: 12-megapixel JPEG and HEIC photos fitted into
// 1920 × 1080 and written as JPEG, with 1 and 4 workers, beside the stock tools on the
// same files in the same run (vipsthumbnail for JPEG, heif-convert for HEIC), which run
// first so that our line carries the ratio of the two (x_tool; goal: at most 0.8).
// Peak resident memory: the tools' is the largest of one tool process (measured by
// /usr/bin/time); ours is that of a fresh process of this binary doing only the
// preparation, and per worker that peak divided by the workers (mem_x_tool: per worker
// against one tool process; goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "media/image_processor.h"

namespace {

namespace fs = std::filesystem;
using qm::media::ProcessOptions;

using qm::bench::Photos;
const Photos& photos() {
  return qm::bench::photos_12mp();
}

void clear_outputs(const Photos& p) {
  for (const auto& e : fs::directory_iterator(p.dir)) {
    const auto name = e.path().filename().string();
    if (name.find("_optimized") != std::string::npos || name.rfind("tool_", 0) == 0 ||
        name.rfind("mem_", 0) == 0 ||
        (e.path().extension() == ".jpg" && name.find("twin") != std::string::npos))
      fs::remove(e.path());
  }
}

// Ours runs in a fresh process of this binary, so its peak memory is the preparation's
// and the program's own, not the photo generator's left-overs. The child is asked for
// through the environment: "<heic 0|1> <workers> <photos> <folder> <result file>".
constexpr const char* kChildEnv = "QM_IMAGE_BENCH_CHILD";

void BM_ImagePrepareChild(benchmark::State& state) {
  int heic = 0, workers = 1;
  std::size_t count = 0;
  char dir[4096] = {0}, result[4096] = {0};
  if (std::sscanf(std::getenv(kChildEnv), "%d %d %zu %4095s %4095s", &heic, &workers, &count, dir,
                  result) != 5)
    return state.SkipWithError("bad child request");
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < count; ++i)
    sources.push_back(
        (fs::path(dir) / ((heic ? "twin" : "photo") + std::to_string(i) + (heic ? "" : ".jpg")))
            .string());
  ProcessOptions opts;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < sources.size();) {
          auto r = qm::media::process_image(sources[i], heic ? "IMG.HEIC" : "IMG.JPG", opts);
          if (!r) ++errors;
        }
      });
    }
    for (auto& t : pool) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::ofstream(result) << (errors ? -1.0 : seconds) << " " << ru.ru_maxrss << "\n";
  }
}
const bool g_child_registered = [] {
  if (std::getenv(kChildEnv))
    benchmark::RegisterBenchmark("BM_ImagePrepareChild", BM_ImagePrepareChild)->Iterations(1);
  return true;
}();

// The tools' time per run and peak of one process, by "jpeg/4"-style keys.
std::map<std::string, double> g_floor_seconds;
std::map<std::string, double> g_floor_peak_kib;

std::string key(bool heic, int workers) {
  return std::string(heic ? "heic/" : "jpeg/") + std::to_string(workers);
}

// The tools, `workers` processes at a time, on the same files.
void run_tool(benchmark::State& state, bool heic) {
  const int workers = static_cast<int>(state.range(0));
  const auto& p = photos();
  const auto& files = heic ? p.heic : p.jpeg;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_outputs(p);
    std::string script = "set -e; ";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto out = p.dir / ("tool_" + std::to_string(i) + ".jpg");
      // /usr/bin/time records each tool's own peak memory.
      std::string cmd =
          "/usr/bin/time -f %M -o '" + (p.dir / ("mem_" + std::to_string(i))).string() + "' ";
      if (!heic)
        cmd += "vipsthumbnail '" + files[i].string() + "' -s 1920x1080 -o '" + out.string() +
               "[Q=75]'";
      else
        cmd += "heif-convert -q 75 '" + files[i].string() + "' '" + out.string() + "' >/dev/null";
      script += cmd + " & ";
      if ((i + 1) % static_cast<std::size_t>(workers) == 0) script += "wait; ";
    }
    script += "wait";
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(("bash -c \"" + script + "\" 2>/dev/null").c_str()) != 0)
      state.SkipWithError(heic ? "heif-convert failed" : "vipsthumbnail failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(files.size()));
  long peak = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream f(p.dir / ("mem_" + std::to_string(i)));
    long kib = 0;
    if (f >> kib) peak = std::max(peak, kib);
  }
  const std::string k = key(heic, workers);
  g_floor_seconds[k] = seconds / static_cast<double>(state.iterations());
  g_floor_peak_kib[k] = static_cast<double>(peak);
  state.counters["tool_peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}

// Ours: `workers` threads take files from a shared counter, like a sync run does.
void run_ours(benchmark::State& state, bool heic) {
  const int workers = static_cast<int>(state.range(0));
  const auto& p = photos();
  const auto& files = heic ? p.heic : p.jpeg;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path result = p.dir / "ours_result";
  double seconds = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    clear_outputs(p);
    // HEIC twins would land beside the sources as "<name>.jpg": give each run its own copy.
    if (heic) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        const auto twin_src = p.dir / ("twin" + std::to_string(i));
        fs::copy_file(files[i], twin_src, fs::copy_options::overwrite_existing);
        fs::remove(fs::path(twin_src.string() + ".jpg"));
      }
    }
    fs::remove(result);
    const std::string request = std::to_string(heic ? 1 : 0) + " " + std::to_string(workers) + " " +
                                std::to_string(files.size()) + " " + p.dir.string() + " " +
                                result.string();
    const std::string cmd = std::string(kChildEnv) + "='" + request + "' '" + self +
                            "' --benchmark_filter='^BM_ImagePrepareChild/' >/dev/null 2>&1";
    double run_seconds = -1;
    long run_kib = 0;
    if (std::system(cmd.c_str()) == 0) std::ifstream(result) >> run_seconds >> run_kib;
    if (run_seconds < 0) return state.SkipWithError("image preparation failed");
    state.SetIterationTime(run_seconds);
    seconds += run_seconds;
    peak_kib = std::max(peak_kib, run_kib);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(files.size()));
  const std::string k = key(heic, workers);
  const double per_run = seconds / static_cast<double>(state.iterations());
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  state.counters["peak_rss_mib"] = peak_mib;
  state.counters["per_worker_mib"] = peak_mib / workers;
  if (g_floor_seconds[k] > 0) state.counters["x_tool"] = per_run / g_floor_seconds[k];
  if (g_floor_peak_kib[k] > 0)
    state.counters["mem_x_tool"] = peak_mib / workers / (g_floor_peak_kib[k] / 1024.0);
}

void BM_ToolVipsthumbnailJpeg12MP(benchmark::State& state) {
  run_tool(state, false);
}
void BM_PrepareJpeg12MP(benchmark::State& state) {
  run_ours(state, false);
}
void BM_ToolHeifConvert12MP(benchmark::State& state) {
  run_tool(state, true);
}
void BM_PrepareHeic12MP(benchmark::State& state) {
  run_ours(state, true);
}
// The tools run first: each of our lines carries the ratio to the tool at the same workers.
BENCHMARK(BM_ToolVipsthumbnailJpeg12MP)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PrepareJpeg12MP)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ToolHeifConvert12MP)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareHeic12MP)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
