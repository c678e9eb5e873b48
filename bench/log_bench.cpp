// The logging call's cost per line, with and without a storage URL to mask, and what
// happens when producers outrun the writer (new lines are dropped, callers never wait).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "logging/log.h"

namespace {

void ensure_logging() {
  static bool ready = [] {
    auto dir =
        std::filesystem::temp_directory_path() / ("qm-log-bench-" + std::to_string(::getpid()));
    qm::logging::InitResult res;
    if (auto err = qm::logging::init(dir, &res)) {
      std::fprintf(stderr, "log init failed: %s\n", err->c_str());
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

void BM_LogLinePlain(benchmark::State& state) {
  ensure_logging();
  for (auto _ : state) {
    qm::logging::info(
        "lifecycle", "chunk uploaded",
        {{"chat_id", "chat-12345"}, {"bytes", 1048576}, {"attempt", 1}, {"ok", true}});
  }
  state.counters["dropped"] = static_cast<double>(qm::logging::dropped_lines());
}
BENCHMARK(BM_LogLinePlain);

void BM_LogLineWithStorageUrl(benchmark::State& state) {
  ensure_logging();
  const std::string url =
      "https://bucket.s3.us-east-1.amazonaws.com/u/42/"
      "a.jpg?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=abcdef";
  for (auto _ : state) {
    qm::logging::info("net", "media uploaded", {{"url", url}, {"status", 200}});
  }
  state.counters["dropped"] = static_cast<double>(qm::logging::dropped_lines());
}
BENCHMARK(BM_LogLineWithStorageUrl);

void BM_FilteredOutLine(benchmark::State& state) {
  ensure_logging();
  for (auto _ : state) {
    qm::logging::debug("row_drop", "row dropped", {{"context", "x"}, {"error", "y"}});
  }
}
BENCHMARK(BM_FilteredOutLine);

// Eight threads logging as fast as they can: the queue fills and lines are dropped;
// the per-call time shows that callers do not wait for the disk.
void BM_FloodFromManyThreads(benchmark::State& state) {
  ensure_logging();
  const auto before = qm::logging::dropped_lines();
  for (auto _ : state) {
    qm::logging::info("sync", "progress", {{"done", 1}, {"total", 2}, {"phase", "upload"}});
  }
  if (state.thread_index() == 0) {
    state.counters["dropped_during_run"] =
        static_cast<double>(qm::logging::dropped_lines() - before);
  }
}
BENCHMARK(BM_FloodFromManyThreads)->Threads(8)->Iterations(100000);

}  // namespace
