// Reading a phone backup's sms.db of one million messages: the whole parse run (copy
// into the run folder, schema, handles, chats, messages with attributedBody decoding,
// attachments and their manifest lookup) plus the conversation transform, reported as
// messages per second and peak memory; beside it, the time the sqlite3 command-line
// tool takes to read the same rows with the same statement, the floor we compare
// against, run first so that the reader's line carries the ratio of the two. The
// conversations are handed on one at a time, as the upload takes them. The backup is
// generated once into the build folder and reused.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/backup_folder.h"
#include "parse/parse_runs.h"
#include "parse/transformer.h"

namespace {
namespace fs = std::filesystem;

constexpr int kMessages = 1'000'000;
const char* kUdid = "bench-parse-1m";

// The generated backup's root, generating it on first use; empty with `err` set when
// it can't be had.
fs::path ensure_backup(std::string& err) {
  static std::string cached_err;
  static fs::path cached = [] {
    fs::path dir = fs::path(QM_BINARY_DIR) / "bench-data" / "parse_1m";
    fs::path root = dir / kUdid;
    if (fs::exists(dir / ".complete") && fs::exists(root / "Manifest.db")) return root;
    fs::create_directories(dir);
    std::string cmd = std::string("python3 '") + QM_SOURCE_DIR +
                      "/tests/standin/gen_backup.py' --out '" + dir.string() +
                      "' --seed 1 --messages " + std::to_string(kMessages) + " --udid " + kUdid +
                      " --expected summary --heic-source none >/dev/null";
    std::fprintf(stderr, "generating a %d-message backup once into %s ...\n", kMessages,
                 dir.c_str());
    if (std::system(cmd.c_str()) != 0) {
      cached_err = "the fixture generator failed (python3 needed): " + cmd;
      return fs::path();
    }
    std::FILE* f = std::fopen((dir / ".complete").c_str(), "w");
    if (f) std::fclose(f);
    return root;
  }();
  err = cached_err;
  return cached;
}

// The sqlite3 tool's time in this run (wall clock and processor), the floor the reader
// is measured against. The processor times compare fairly on a loaded machine too.
double g_floor_seconds = 0;
double g_floor_cpu_seconds = 0;

double cpu_seconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double peak_rss_mib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // Linux reports KiB
}

// The reader's all-chats statement with every bound 0, through the sqlite3 tool.
void BM_Sqlite3CliReadsSameRows1M(benchmark::State& state) {
  std::string err;
  fs::path root = ensure_backup(err);
  if (root.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  auto backup = qm::db::BackupFolder::open(root);
  std::optional<fs::path> found;
  if (backup) found = backup->file_path("HomeDomain", "Library/SMS/sms.db").value_or(std::nullopt);
  if (!found) {
    state.SkipWithError("sms.db not in the generated manifest");
    return;
  }
  const fs::path db = *found;
  const std::string sql =
      "SELECT m.ROWID, m.date, m.text, m.attributedBody, m.subject, m.is_from_me, m.handle_id, "
      "cmj.chat_id, "
      "GROUP_CONCAT(maj.attachment_id) as attachment_ids, m.guid FROM message m "
      "LEFT JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
      "LEFT JOIN message_attachment_join maj ON m.ROWID = maj.message_id "
      "WHERE m.ROWID > 0 AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL) "
      "AND COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0 "
      "GROUP BY m.ROWID ORDER BY m.ROWID ASC;";
  std::string cmd = "sqlite3 -readonly '" + db.string() + "' \"" + sql + "\" >/dev/null";
  if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
    state.SkipWithError("the sqlite3 command-line tool is not installed");
    return;
  }
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = cpu_seconds(RUSAGE_CHILDREN);
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    g_floor_seconds = seconds_since(started);
    g_floor_cpu_seconds = cpu_seconds(RUSAGE_CHILDREN) - cpu_started;
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kMessages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sqlite3CliReadsSameRows1M)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ParseAndTransform1M(benchmark::State& state) {
  std::string err;
  fs::path root = ensure_backup(err);
  if (root.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  double rss_before = peak_rss_mib();
  std::size_t messages = 0, conversations = 0;
  double seconds = 0, cpu = 0, parse_seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = cpu_seconds(RUSAGE_SELF);
    auto parsed = qm::parse::parse_imessages_inner(root.string(), 0, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt);
    if (!parsed) {
      state.SkipWithError(parsed.error().message().c_str());
      return;
    }
    parse_seconds = seconds_since(started);
    auto& r = parsed->result;
    messages = r.messages.size();
    // Conversations go one by one to their consumer (the upload), which is done with each
    // before the next: here they are only counted.
    conversations = 0;
    qm::parse::transform_each(std::move(r.messages), r.handles, r.chats, r.attachments,
                              parsed->contacts, [&](qm::parse::ConversationUpload&& c) {
                                benchmark::DoNotOptimize(c.messages.data());
                                ++conversations;
                              });
    seconds = seconds_since(started);
    cpu = cpu_seconds(RUSAGE_SELF) - cpu_started;
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["conversations"] = static_cast<double>(conversations);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // The two halves of the time: the parse run, and the transform after it.
  state.counters["parse_s"] = parse_seconds;
  state.counters["transform_s"] = seconds - parse_seconds;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_before_MiB"] = rss_before;
  // Beside the sqlite3 tool reading the same rows in this run (goal: at most 1.5).
  if (g_floor_seconds > 0) state.counters["x_sqlite3_cli"] = seconds / g_floor_seconds;
  if (g_floor_cpu_seconds > 0) state.counters["cpu_x_sqlite3_cli"] = cpu / g_floor_cpu_seconds;
}
BENCHMARK(BM_ParseAndTransform1M)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
