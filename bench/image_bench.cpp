// Image preparation throughput: 12-megapixel JPEG and HEIC photos fitted into
// 1920 × 1080 and written as JPEG, with 1 and 4 workers, beside the stock tools on the
// same files in the same run (vipsthumbnail for JPEG, heif-convert for HEIC). Peak
// resident memory: ours is this process's peak so far, the tools' the largest of one
// tool process (measured by /usr/bin/time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

long peak_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// Ours: `workers` threads take files from a shared counter, like a sync run does.
void run_ours(benchmark::State& state, const std::vector<fs::path>& files, bool heic) {
  const int workers = static_cast<int>(state.range(0));
  const auto& p = photos();
  ProcessOptions opts;
  for (auto _ : state) {
    state.PauseTiming();
    clear_outputs(p);
    // HEIC twins would land beside the sources as "<name>.jpg": give each run its own copy.
    std::vector<std::string> sources;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (heic) {
        const auto twin_src = p.dir / ("twin" + std::to_string(i));
        fs::copy_file(files[i], twin_src, fs::copy_options::overwrite_existing);
        fs::remove(fs::path(twin_src.string() + ".jpg"));
        sources.push_back(twin_src.string());
      } else {
        sources.push_back(files[i].string());
      }
    }
    state.ResumeTiming();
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
    if (errors) state.SkipWithError("image preparation failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(files.size()));
  state.counters["peak_rss_kib"] = static_cast<double>(peak_kib(RUSAGE_SELF));
}

void BM_PrepareJpeg12MP(benchmark::State& state) {
  run_ours(state, photos().jpeg, false);
}
void BM_PrepareHeic12MP(benchmark::State& state) {
  run_ours(state, photos().heic, true);
}
BENCHMARK(BM_PrepareJpeg12MP)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrepareHeic12MP)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tools, `workers` processes at a time, on the same files.
void run_tool(benchmark::State& state, const std::vector<fs::path>& files,
              const std::string& tool) {
  const int workers = static_cast<int>(state.range(0));
  const auto& p = photos();
  for (auto _ : state) {
    state.PauseTiming();
    clear_outputs(p);
    std::string script = "set -e; ";
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto out = p.dir / ("tool_" + std::to_string(i) + ".jpg");
      // /usr/bin/time records each tool's own peak memory.
      std::string cmd =
          "/usr/bin/time -f %M -o '" + (p.dir / ("mem_" + std::to_string(i))).string() + "' ";
      if (tool == "vipsthumbnail")
        cmd += "vipsthumbnail '" + files[i].string() + "' -s 1920x1080 -o '" + out.string() +
               "[Q=75]'";
      else
        cmd += "heif-convert -q 75 '" + files[i].string() + "' '" + out.string() + "' >/dev/null";
      script += cmd + " & ";
      if ((i + 1) % static_cast<std::size_t>(workers) == 0) script += "wait; ";
    }
    script += "wait";
    state.ResumeTiming();
    if (std::system(("bash -c \"" + script + "\" 2>/dev/null").c_str()) != 0)
      state.SkipWithError((tool + " failed").c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(files.size()));
  long peak = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream f(p.dir / ("mem_" + std::to_string(i)));
    long kib = 0;
    if (f >> kib) peak = std::max(peak, kib);
  }
  state.counters["tool_peak_rss_kib"] = static_cast<double>(peak);
}

void BM_ToolVipsthumbnailJpeg12MP(benchmark::State& state) {
  run_tool(state, photos().jpeg, "vipsthumbnail");
}
void BM_ToolHeifConvert12MP(benchmark::State& state) {
  run_tool(state, photos().heic, "heif-convert");
}
BENCHMARK(BM_ToolVipsthumbnailJpeg12MP)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ToolHeifConvert12MP)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
