// The photo step's costs beside their floors in the same run:
// - compression of 12-megapixel JPEG and HEIC photos to the upload target, 1 and 4 at
//   a time, beside `VIPS_CONCURRENCY=1 vipsthumbnail -s 1920x1080` as 1 or 4 processes
//   (goal: at most 1.0 x its time per photo);
// - SHA-256 of a 1 GiB library, 1 and 4 files at a time, beside as many sha256sum
//   processes (goal: at least 0.9 x their throughput);
// - peak RSS of whole runs against the stand-in at 1,000 and 10,000 photos (goal: under
//   2 KiB of growth per photo), and the retry rows of 10,000 photos written in one
//   transaction.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "bench_support.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_image_compressor.h"
#include "gallery/gallery_sync_service.h"
#include "gallery/gallery_upload_service.h"
#include "platform/sha256.h"

namespace {

namespace fs = std::filesystem;
using qm::bench::FixedToken;
using qm::bench::in_child;
using qm::bench::Measured;
using qm::bench::NoEvents;

// Runs `job(i)` for i in [0, n) on `workers` threads taking the next index in turn.
double timed_pool(std::size_t n, int workers, const std::function<bool(std::size_t)>& job,
                  bool& ok) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> good{true};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;)
        if (!job(i)) good = false;
    });
  for (auto& t : pool) t.join();
  ok = good;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `commands` run `workers` at a time by bash; the wall time.
double timed_shell(const std::vector<std::string>& commands, int workers, bool& ok) {
  std::string script = "set -e; ";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    script += commands[i] + " & ";
    if ((i + 1) % static_cast<std::size_t>(workers) == 0) script += "wait; ";
  }
  script += "wait";
  const fs::path file = qm::bench::standin().dir / "floor.sh";
  std::ofstream(file) << script << "\n";
  const auto t0 = std::chrono::steady_clock::now();
  ok = std::system(("bash '" + file.string() + "' >/dev/null 2>&1").c_str()) == 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ---- Compression -------------------------------------------------------------------

std::map<std::string, double> g_compress;  // "jpeg/1" -> seconds per photo, ours
std::map<std::string, double> g_vips;      // the same for vipsthumbnail

void compress(benchmark::State& state, bool heic) {
  const int workers = static_cast<int>(state.range(0));
  const auto& p = qm::bench::photos_12mp();
  const auto& files = heic ? p.heic : p.jpeg;
  const fs::path out = p.dir / ("gallery_out_" + std::to_string(workers));
  double ours = 0, tool = 0;
  bool ok = true;
  for (auto _ : state) {
    fs::remove_all(out);
    fs::create_directories(out);
    qm::gallery::GalleryCompressOptions o;
    o.out_dir = out;
    ours = timed_pool(
        files.size(), workers,
        [&](std::size_t i) {
          return qm::gallery::compress_to_target(files[i], files[i].filename().string(), o)
              .has_value();
        },
        ok);
    if (!ok) return state.SkipWithError("compression failed");
    std::vector<std::string> cmds;
    for (std::size_t i = 0; i < files.size(); ++i)
      cmds.push_back("VIPS_CONCURRENCY=1 vipsthumbnail '" + files[i].string() +
                     "' -s 1920x1080 -o '" +
                     (out / ("vips_" + std::to_string(i) + ".jpg")).string() + "'");
    tool = timed_shell(cmds, workers, ok);
    if (!ok) return state.SkipWithError("vipsthumbnail failed");
    state.SetIterationTime(ours);
  }
  const std::string key = std::string(heic ? "heic" : "jpeg") + "/" + std::to_string(workers);
  g_compress[key] = ours / static_cast<double>(files.size());
  g_vips[key] = tool / static_cast<double>(files.size());
  state.counters["ms_per_photo"] = 1000 * g_compress[key];
  state.counters["vips_ms_per_photo"] = 1000 * g_vips[key];
  state.counters["vs_vipsthumbnail"] = ours / tool;
}
void BM_GalleryCompressJpeg12MP(benchmark::State& s) {
  compress(s, false);
}
void BM_GalleryCompressHeic12MP(benchmark::State& s) {
  compress(s, true);
}
BENCHMARK(BM_GalleryCompressJpeg12MP)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GalleryCompressHeic12MP)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- SHA-256 -----------------------------------------------------------------------

constexpr std::size_t kHashFiles = 32;
constexpr std::size_t kHashFileBytes = 32u << 20;  // 32 x 32 MiB = 1 GiB

const std::vector<fs::path>& hash_library() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    const fs::path dir = fs::path(QM_BINARY_DIR) / "bench-data" / "gallery_1gib";
    fs::create_directories(dir);
    std::string block(1u << 20, '\0');
    for (std::size_t f = 0; f < kHashFiles; ++f) {
      const fs::path p = dir / ("IMG_" + std::to_string(f) + ".HEIC");
      out.push_back(p);
      std::error_code ec;
      if (fs::file_size(p, ec) == kHashFileBytes) continue;
      std::ofstream o(p, std::ios::binary);
      std::uint64_t x = 0x9E3779B97F4A7C15ull * (f + 1);
      for (std::size_t b = 0; b < kHashFileBytes / block.size(); ++b) {
        for (auto& c : block) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          c = static_cast<char>(x);
        }
        o.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    return out;
  }();
  return files;
}

void BM_GallerySha256_1GiB(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const auto& files = hash_library();
  const double mib = static_cast<double>(kHashFiles * kHashFileBytes) / 1048576.0;
  double ours = 0, tool = 0;
  bool ok = true;
  for (auto _ : state) {
    // Both read from the page cache: one warm-up pass first.
    std::vector<std::string> cmds;
    for (int w = 0; w < workers; ++w) {
      std::string c = "sha256sum";
      for (std::size_t i = static_cast<std::size_t>(w); i < files.size();
           i += static_cast<std::size_t>(workers))
        c += " '" + files[i].string() + "'";
      cmds.push_back(c + " >/dev/null");
    }
    timed_shell(cmds, workers, ok);
    ours = timed_pool(
        files.size(), workers,
        [&](std::size_t i) { return qm::platform::sha256_file_hex(files[i]).has_value(); }, ok);
    if (!ok) return state.SkipWithError("hashing failed");
    tool = timed_shell(cmds, workers, ok);
    if (!ok) return state.SkipWithError("sha256sum failed");
    state.SetIterationTime(ours);
  }
  state.counters["MiB_per_s"] = mib / ours;
  state.counters["sha256sum_MiB_per_s"] = mib / tool;
  state.counters["vs_sha256sum"] = tool / ours;
  std::printf(
      "gallery_bench: SHA-256 of 1 GiB, %d at a time: %.0f MiB/s vs sha256sum %.0f MiB/s: "
      "%.2fx of its throughput (goal >= 0.9)\n",
      workers, mib / ours, mib / tool, tool / ours);
}
BENCHMARK(BM_GallerySha256_1GiB)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Whole runs --------------------------------------------------------------------

fs::path photo_backup(int photos) {
  const fs::path dir =
      fs::path(QM_BINARY_DIR) / "bench-data" / ("gallery_" + std::to_string(photos));
  const std::string udid = "bench-gallery-" + std::to_string(photos);
  const fs::path root = dir / udid;
  if (fs::exists(dir / ".complete") && fs::exists(root / "Manifest.db")) return root;
  fs::create_directories(dir);
  const std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                          "/tests/standin/gen_backup.py' --out '" + dir.string() +
                          "' --seed 11 --messages 10 --with-photos --photos-count " +
                          std::to_string(photos) + " --udid " + udid +
                          " --expected summary --heic-source none >/dev/null";
  if (std::system(cmd.c_str()) != 0) return fs::path();
  std::ofstream(dir / ".complete") << "ok";
  return root;
}

std::map<int, Measured> g_runs;

void BM_GalleryRun(benchmark::State& state) {
  const int photos = static_cast<int>(state.range(0));
  const fs::path root = photo_backup(photos);
  if (root.empty()) return state.SkipWithError("the fixture generator failed");
  auto& s = qm::bench::standin();
  const std::string email = "gallery" + std::to_string(photos) + "@example.com";
  const std::string user = qm::bench::seed_user(email);
  const std::string token = qm::bench::login(email);
  for (auto _ : state) {
    g_runs[photos] = in_child([&](Measured& m) {
      auto clock = qm::platform::system_clock();
      auto client = std::make_shared<qm::gallery::GalleryUploadService>(
          std::make_shared<qm::platform::HttpClient>(), s.base, std::make_shared<FixedToken>(token),
          clock);
      auto svc = qm::gallery::GallerySyncService::create(
          std::make_shared<NoEvents>(), client,
          (s.dir / "cfg" / ("gallery_" + std::to_string(photos) + ".db")).string(), user, clock);
      if (!svc) return false;
      qm::gallery::GalleryRunRequest req;
      req.backup_path = root.string();
      req.image_processing_enabled = false;
      auto r = (*svc)->forward_sync(req);
      if (!r) {
        std::fprintf(stderr, "gallery run failed: %s\n", r.error().message().c_str());
        return false;
      }
      m.attachments = static_cast<double>(r->uploaded);
      return true;
    });
    state.SetIterationTime(g_runs[photos].seconds);
  }
  const Measured& m = g_runs[photos];
  if (!m.ok) return state.SkipWithError("run failed");
  state.counters["photos_uploaded"] = m.attachments;
  state.counters["peak_rss_mib"] = m.peak_rss_mib;
  if (g_runs.count(1000) && g_runs.count(10000)) {
    const double growth_kib =
        (g_runs[10000].peak_rss_mib - g_runs[1000].peak_rss_mib) * 1024.0 / (10000.0 - 1000.0);
    state.counters["kib_per_photo"] = growth_kib;
    std::printf(
        "gallery_bench: run peak RSS %.1f MiB at 1,000 photos, %.1f MiB at 10,000: "
        "%.2f KiB per photo (goal < 2)\n",
        g_runs[1000].peak_rss_mib, g_runs[10000].peak_rss_mib, growth_kib);
  }
}
BENCHMARK(BM_GalleryRun)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GalleryRetryRows10000(benchmark::State& state) {
  auto& s = qm::bench::standin();
  const std::string db = (s.dir / "cfg" / "gallery_retry.db").string();
  std::vector<qm::gallery::GalleryFailedMediaItem> rows;
  for (int i = 0; i < 10000; ++i)
    rows.push_back({"ASSET-" + std::to_string(i), "/backup", "/backup/aa/" + std::to_string(i),
                    "IMG_" + std::to_string(i) + ".HEIC", "2024-01-01T00:00:00.000", 0,
                    "Network lost", std::nullopt, std::nullopt, std::nullopt});
  for (auto _ : state) {
    auto store = qm::gallery::GalleryFailedMediaStore::open(db, "bench");
    if (!store) return state.SkipWithError("store did not open");
    const auto t0 = std::chrono::steady_clock::now();
    if (!store->save_failed_all(rows)) return state.SkipWithError("write failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_GalleryRetryRows10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The compression verdict, once all four compressions ran.
void BM_GalleryCompressSummary(benchmark::State& state) {
  for (auto _ : state) {
  }
  for (const auto& [key, ours] : g_compress)
    std::printf(
        "gallery_bench: compression %s at a time: %.0f ms per photo vs vipsthumbnail "
        "%.0f ms: %.2fx (goal <= 1.0)\n",
        key.c_str(), 1000 * ours, 1000 * g_vips[key], ours / g_vips[key]);
}
BENCHMARK(BM_GalleryCompressSummary)->Iterations(1);

}  // namespace
