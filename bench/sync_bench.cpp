// The forward iMessage run end to end: a generated 100k-message phone backup with 2,000
// uploadable attachments of about 100 KiB (image processing off, no HEIC) taken to a
// fresh stand-in user, then the unchanged second run. Beside them, in the same run, the
// floors: the reader alone (parse + transform, as parse_bench) and curl sending the
// same store body and multipart batches to the stand-in, five at a time (as
// upload_bench). Every measurement runs in a child process of its own, so each peak
// memory figure is that step's alone, and each run meets an empty stand-in, as its floor
// did. Goals: forward <= 1.3 x (parse + curl), second run <= 1.2 x parse, forward peak
// RSS <= 1.5 x the parse floor's. Last, the same forward run started as the page starts
// it: POST /ipc/sync_all_sources on the real `quillmark --headless` (its own home, a
// private keyring, a fresh user), beside the direct run: <= 1.05 x its time, the
// program's peak RSS <= 1.1 x the direct run's (that one measured again in a process of
// its own started from scratch, as the program is).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/models.h"
#include "bench_support.h"
#include "orchestrator/sync_runs.h"
#include "parse/parse_runs.h"
#include "parse/transformer.h"
#include "platform/folders.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/secret_store.h"
#include "shell/event_hub.h"
#include "shell/headless_app.h"
#include "shell/local_scope.h"
#include "state/app_state.h"
#include "support/headless_program.h"
#include "upload/message_store.h"

namespace {

namespace fs = std::filesystem;
using qm::platform::Json;

constexpr int kMessages = 100'000;
constexpr int kAttachments = 2'000;
constexpr int kAttachmentBytes = 100 * 1024;
const char* kUdid = "bench-sync-100k";

fs::path backup_root() {
  static fs::path root = [] {
    fs::path dir = fs::path(QM_BINARY_DIR) / "bench-data" / "sync_100k";
    fs::path r = dir / kUdid;
    if (fs::exists(dir / ".complete") && fs::exists(r / "Manifest.db")) return r;
    fs::create_directories(dir);
    const std::string cmd =
        std::string("python3 '") + QM_SOURCE_DIR + "/tests/standin/gen_backup.py' --out '" +
        dir.string() + "' --seed 7 --messages " + std::to_string(kMessages) + " --attachments " +
        std::to_string(kAttachments) + " --attachment-bytes " + std::to_string(kAttachmentBytes) +
        " --udid " + kUdid + " --expected summary --heic-source none >/dev/null";
    std::fprintf(stderr, "generating the sync benchmark backup once into %s ...\n", dir.c_str());
    if (std::system(cmd.c_str()) != 0) return fs::path();
    std::ofstream(dir / ".complete") << "ok";
    return r;
  }();
  return root;
}

using qm::bench::in_child;
using qm::bench::login;
using qm::bench::Measured;
using qm::bench::standin_post;

// One signed-in application state and one forward run, as the driver makes it.
bool forward_run(const std::string& email, Measured& m) {
  qm::platform::set_secret_store(std::make_shared<qm::platform::MemorySecretStore>());
  auto app = std::make_shared<qm::shell::HeadlessApp>(qm::shell::EventHub::create(),
                                                      std::make_shared<qm::shell::LocalScope>());
  auto state = qm::state::AppState::create(app, qm::bench::standin().base);
  auto s = state->auth->login(email, "pw");
  if (!s) return false;
  state->session->session = *s;
  auto profile = state->profile->get_full_profile();
  if (!profile || !*profile) return false;
  qm::orchestrator::RunContext ctx;
  ctx.events = app;
  ctx.state = state;
  ctx.user = qm::orchestrator::bind_run_user(*state, (*profile)->id.value_or(""));
  ctx.profile = &**profile;
  auto r = qm::orchestrator::run_imessage(ctx, backup_root().string());
  if (!r) {
    std::fprintf(stderr, "run failed: %s\n", r.error().fmt().c_str());
    return false;
  }
  m.messages = static_cast<double>(r->messages_new);
  m.attachments = static_cast<double>(r->media_uploaded.value_or(0));
  return true;
}

Measured g_parse, g_curl, g_forward, g_second, g_ipc;

void BM_ParseFloor(benchmark::State& state) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  for (auto _ : state) {
    g_parse = in_child([](Measured& m) {
      auto p = qm::parse::parse_imessages_inner(backup_root().string(), 0, std::nullopt,
                                                std::nullopt, std::nullopt, std::nullopt);
      if (!p) return false;
      auto convs = qm::parse::transform(p->result.messages, p->result.handles, p->result.chats,
                                        p->result.attachments, p->contacts);
      m.messages = static_cast<double>(p->result.messages.size());
      benchmark::DoNotOptimize(convs);
      return true;
    });
    state.SetIterationTime(g_parse.seconds);
  }
  if (!g_parse.ok) state.SkipWithError("parse failed");
  state.counters["peak_rss_mib"] = g_parse.peak_rss_mib;
  state.counters["messages_per_s"] = g_parse.messages / g_parse.seconds;
}
BENCHMARK(BM_ParseFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The curl floor's script under the stand-in's folder: one request per store chunk, then
// the media batches five at a time. Answers false when the backup cannot be read.
bool write_curl_script(const qm::bench::Standin& s, const std::string& token, double& files_out) {
  auto p = qm::parse::parse_imessages_inner(backup_root().string(), 0, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
  if (!p) return false;
  auto convs = qm::parse::transform(p->result.messages, p->result.handles, p->result.chats,
                                    p->result.attachments, p->contacts);
  const auto src = qm::upload::conversation_source(convs);
  auto chunks = qm::upload::chunk_conversations_by_bytes(src, qm::upload::kStoreChunkCap);
  if (!chunks) return false;
  std::ofstream sh(s.dir / "curl.sh");
  sh << "set -e\n";
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const auto body = s.dir / ("store_" + std::to_string(i) + ".json");
    std::ofstream(body) << *qm::upload::serialize_chunk(src, (*chunks)[i].start, (*chunks)[i].end);
    sh << "curl -s -o /dev/null -f -H 'Authorization: Bearer " << token
       << "' -H 'Content-Type: application/json' --data-binary @'" << body.string() << "' '"
       << s.base
       << "imessages/"
          "store?target_from=1980-01-01T00%3A00%3A00%2B00%3A00&target_to=2100-01-01T00%3A00%3A00%"
          "2B00%3A00"
          "&range_complete=false'\n";
  }
  std::vector<const qm::parse::AttachmentDto*> files;
  for (const auto& a : p->result.attachments)
    if (a.source_path && qm::parse::is_allowed_imessage_attachment(a.mime_type, a.filename))
      files.push_back(&a);
  std::size_t batch = 0;
  for (std::size_t start = 0; start < files.size(); start += 180, ++batch) {
    sh << "curl -s -o /dev/null -f -H 'Authorization: Bearer " << token << "'";
    for (std::size_t i = start; i < std::min(files.size(), start + 180); ++i) {
      const auto* a = files[i];
      sh << " -F 'files=@" << *a->source_path << ";filename=f" << a->rowid
         << ".jpg;type=image/jpeg'"
         << " -F 'attachment_ids=" << a->rowid << "' -F 'filenames=f" << a->rowid
         << ".jpg' -F 'latitudes=' -F 'longitudes='";
    }
    sh << " '" << s.base << "imessages/media_upload' &\n";
    if ((batch + 1) % 5 == 0) sh << "wait\n";
  }
  sh << "wait\n";
  sh.close();
  files_out = static_cast<double>(files.size());
  return static_cast<bool>(sh);
}

void BM_CurlFloor(benchmark::State& state) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  qm::bench::Standin& s = qm::bench::fresh_standin();
  standin_post("__admin/users", {{"email", "curl@example.com"}, {"password", "pw"}});
  const std::string token = login("curl@example.com");
  // The bodies the run sends: the store chunks (as the uploader cuts them) and the
  // multipart batches of 180 files, written out by a child of its own: the rows read
  // for them would otherwise stay in this process's heap, and every later measured
  // child would start with them resident.
  const Measured prepared =
      in_child([&](Measured& out) { return write_curl_script(s, token, out.attachments); });
  if (!prepared.ok) return state.SkipWithError("parse or chunking failed");
  for (auto _ : state) {
    g_curl = in_child([&](Measured& m) {
      m.attachments = prepared.attachments;
      return std::system(("bash '" + (s.dir / "curl.sh").string() + "'").c_str()) == 0;
    });
    state.SetIterationTime(g_curl.seconds);
  }
  if (!g_curl.ok) state.SkipWithError("curl failed");
  state.counters["attachments"] = g_curl.attachments;
}
BENCHMARK(BM_CurlFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ForwardRun(benchmark::State& state) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  qm::bench::fresh_standin();
  standin_post("__admin/users", {{"email", "run@example.com"}, {"password", "pw"}});
  for (auto _ : state) {
    g_forward = in_child([](Measured& m) { return forward_run("run@example.com", m); });
    state.SetIterationTime(g_forward.seconds);
  }
  if (!g_forward.ok) state.SkipWithError("forward run failed");
  state.counters["messages_per_s"] = g_forward.messages / g_forward.seconds;
  state.counters["attachments_per_s"] = g_forward.attachments / g_forward.seconds;
  state.counters["peak_rss_mib"] = g_forward.peak_rss_mib;
}
BENCHMARK(BM_ForwardRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SecondRun(benchmark::State& state) {
  for (auto _ : state) {
    g_second = in_child([](Measured& m) { return forward_run("run@example.com", m); });
    state.SetIterationTime(g_second.seconds);
  }
  if (!g_second.ok) state.SkipWithError("second run failed");
  state.counters["messages_sent"] = g_second.messages;
  state.counters["peak_rss_mib"] = g_second.peak_rss_mib;
  const double fwd_ratio = g_forward.seconds / (g_parse.seconds + g_curl.seconds);
  const double second_ratio = g_second.seconds / g_parse.seconds;
  const double rss_ratio = g_forward.peak_rss_mib / g_parse.peak_rss_mib;
  state.counters["forward_vs_floor"] = fwd_ratio;
  state.counters["second_vs_parse"] = second_ratio;
  state.counters["rss_vs_parse"] = rss_ratio;
  std::printf(
      "sync_bench: forward %.2f s (%.0f msg/s, %.0f att/s, %.0f MiB) vs parse %.2f s + curl %.2f "
      "s: %.2fx "
      "(goal <= 1.3)\n"
      "sync_bench: second run %.2f s vs parse %.2f s: %.2fx (goal <= 1.2)\n"
      "sync_bench: peak RSS %.0f MiB vs parse %.0f MiB: %.2fx (goal <= 1.5)\n",
      g_forward.seconds, g_forward.messages / g_forward.seconds,
      g_forward.attachments / g_forward.seconds, g_forward.peak_rss_mib, g_parse.seconds,
      g_curl.seconds, fwd_ratio, g_second.seconds, g_parse.seconds, second_ratio,
      g_forward.peak_rss_mib, g_parse.peak_rss_mib, rss_ratio);
}
BENCHMARK(BM_SecondRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The program's peak resident memory so far (VmHWM), in MiB; 0 when unreadable.
double peak_rss_mib_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// The real program's surroundings under `dir`: its own home, configuration and temporary
// folders, the private session bus with its keyring, the stand-in as the service.
std::map<std::string, std::string> program_env(const fs::path& dir,
                                               const qm::test::PrivateKeyring& keyring) {
  for (const char* d : {"home", "cfg", "tmp"}) fs::create_directories(dir / d);
  std::map<std::string, std::string> env = keyring.env();
  env["HOME"] = (dir / "home").string();
  env["XDG_CONFIG_HOME"] = (dir / "cfg").string();
  env["TMPDIR"] = (dir / "tmp").string();
  env["QUILLMARK_API_BASE"] = qm::bench::standin().base;
  return env;
}

// The forward sync of the backup's iMessages as the page asks for it.
qm::test::BridgeAnswer sync_imessage(qm::test::HeadlessProgram& program) {
  return program.call(
      "sync_all_sources",
      {{"backupPath", backup_root().string()},
       {"selection", {{"imessage", true}, {"whatsapp", false}, {"macMessages", false}}},
       {"mode", "forward"}},
      std::chrono::minutes(20));
}

// The direct forward run once more, measured the way the program is: in a process started
// from scratch (the bench binary again, running only this step), its own VmHWM. A forked
// child of the bench is not comparable with the program: the libraries' pages the loader
// and their constructors touched before the fork are not in the child's resident set (only
// what the child touches again is), while the program's figure carries its own start-up.
constexpr const char* kDirectAloneEnv = "QM_BENCH_DIRECT_ALONE";
constexpr const char* kDirectAloneName = "DirectForwardRunInItsOwnProcess";

const bool g_direct_alone_registered = [] {
  const char* out = std::getenv(kDirectAloneEnv);
  if (out == nullptr) return false;
  const std::string result_file = out;
  benchmark::RegisterBenchmark(
      kDirectAloneName,
      [result_file](benchmark::State& state) {
        standin_post("__admin/users", {{"email", "alone@example.com"}, {"password", "pw"}});
        for (auto _ : state) {
          Measured m;
          const auto t0 = std::chrono::steady_clock::now();
          m.ok = forward_run("alone@example.com", m);
          m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          m.peak_rss_mib = peak_rss_mib_of(::getpid());
          state.SetIterationTime(m.seconds);
          std::ofstream(result_file, std::ios::binary)
              .write(reinterpret_cast<const char*>(&m), sizeof m);
        }
      })
      ->Iterations(1)
      ->UseManualTime();
  return true;
}();

// Runs the step above in a fresh copy of this binary; not ok when it could not.
Measured direct_run_in_own_process() {
  Measured m;
  const auto exe = qm::platform::current_exe();
  if (!exe) return m;
  const fs::path result = qm::bench::standin().dir / "direct_alone.bin";
  fs::remove(result);
  const std::string cmd = std::string(kDirectAloneEnv) + "='" + result.string() + "' '" +
                          exe->string() + "' --benchmark_filter='^" + kDirectAloneName +
                          "/' >/dev/null";
  if (std::system(cmd.c_str()) != 0) return m;
  std::ifstream in(result, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(&m), sizeof m)) return Measured{};
  return m;
}

void BM_ForwardRunThroughBridge(benchmark::State& state) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  qm::bench::Standin& s = qm::bench::fresh_standin();
  standin_post("__admin/users", {{"email", "ipc@example.com"}, {"password", "pw"}});
  const fs::path dir = s.dir / "ipc";
  qm::test::PrivateKeyring keyring(dir / "keyring");
  if (keyring.bus_address().empty())
    return state.SkipWithError("no private D-Bus session with a keyring");
  const auto env = program_env(dir, keyring);
  for (auto _ : state) {
    g_ipc = in_child([&](Measured& m) {
      qm::test::HeadlessProgram program(env, dir / "program.stderr");
      if (program.url().empty()) return false;
      auto login = program.call("login", {{"email", "ipc@example.com"}, {"password", "pw"}});
      if (login.status != 200) return false;
      const auto t0 = std::chrono::steady_clock::now();
      auto r = sync_imessage(program);
      m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      m.extra = peak_rss_mib_of(program.pid());
      if (r.status != 200 || r.body["imessage"]["success"] != true) {
        std::fprintf(stderr, "bridge run failed: %d %s\n", r.status, r.body.dump().c_str());
        return false;
      }
      m.messages = r.body["imessage"]["messagesSynced"].get<double>();
      return program.stop() == 0;
    });
    state.SetIterationTime(g_ipc.seconds);
  }
  if (!g_ipc.ok) return state.SkipWithError("the run through the bridge failed");
  const Measured alone = direct_run_in_own_process();
  if (!alone.ok || alone.peak_rss_mib <= 0)
    return state.SkipWithError("the direct run in its own process failed");
  const double time_ratio = g_ipc.seconds / g_forward.seconds;
  const double rss_ratio = g_ipc.extra / alone.peak_rss_mib;
  state.counters["messages_per_s"] = g_ipc.messages / g_ipc.seconds;
  state.counters["program_peak_rss_mib"] = g_ipc.extra;
  state.counters["direct_own_process_peak_rss_mib"] = alone.peak_rss_mib;
  state.counters["vs_direct"] = time_ratio;
  state.counters["rss_vs_direct"] = rss_ratio;
  std::printf(
      "sync_bench: through the bridge %.2f s vs direct %.2f s: %.2fx (goal <= 1.05)\n"
      "sync_bench: program peak RSS %.0f MiB vs direct in its own process %.0f MiB: %.2fx "
      "(goal <= 1.1; forked direct %.0f MiB)\n",
      g_ipc.seconds, g_forward.seconds, time_ratio, g_ipc.extra, alone.peak_rss_mib, rss_ratio,
      g_forward.peak_rss_mib);
}
BENCHMARK(BM_ForwardRunThroughBridge)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

constexpr int kHeldBatch = 6;

// The highest request number in the stand-in's log (0 when empty); admin calls are not
// logged, so every later entry is the program's.
long last_request_seq() {
  long seq = 0;
  const Json log = qm::bench::standin_call("GET", "__admin/requests");
  for (const auto& e : log["requests"]) seq = std::max(seq, e["seq"].get<long>());
  return seq;
}

// What a run's requests carried, from the stand-in's log: every entry after `since`.
struct Sent {
  double bytes = 0;                 // request bodies
  double new_messages = 0;          // messages the service had not held before
  double files = 0;                 // files sent, and those the service took
  double stored_files = 0;          //
  double resent_message_bytes = 0;  // message objects the service held already
  double resent_file_bytes = 0;     // file data the service held already
  double repeated_files = 0;        // sends of an attachment these requests sent before
};

Sent sent_since(long since) {
  Sent out;
  const Json log =
      qm::bench::standin_call("GET", "__admin/requests?since=" + std::to_string(since));
  std::set<std::string> attachments;
  for (const auto& e : log["requests"]) {
    out.bytes += e["body_bytes"].get<double>();
    if (e["multipart"].is_array()) {
      for (const auto& part : e["multipart"])
        if (part["name"] == "attachment_ids" && !attachments.insert(part["value"]).second)
          ++out.repeated_files;
    }
    const Json& sum = e["summary"];
    if (!sum.is_object()) continue;
    const double resent = sum.value("resent_bytes", 0.0);
    if (sum.contains("files")) {
      out.files += sum["files"].get<double>();
      out.stored_files += sum["stored"].get<double>();
      out.resent_file_bytes += resent;
    } else {
      out.new_messages += sum["stored"].get<double>();
      out.resent_message_bytes += resent;
    }
  }
  return out;
}

// A forward run through the bridge killed while the stand-in holds its middle media
// batch (handled once the program is gone, so that batch's answer is lost), then the program
// started again on the same home and asked again. Measured from the restart to the answer, beside
// the clean run through the bridge; with the bytes sent again (messages and files the service
// held already when they came, from the stand-in's log) and the program's peak memory. The clean
// run is measured against curl sending the same bodies. Goals: clean <= 2 x curl, resumed <= 1.2 x
// clean.
void BM_ResumedRunThroughBridge(benchmark::State& state) {
  if (backup_root().empty()) return state.SkipWithError("the fixture generator failed");
  if (!g_ipc.ok || !g_curl.ok) return state.SkipWithError("needs the clean and the curl runs");
  qm::bench::Standin& s = qm::bench::fresh_standin();
  qm::bench::seed_user("resume@example.com");
  const fs::path dir = s.dir / "resume";
  qm::test::PrivateKeyring keyring(dir / "keyring");
  if (keyring.bus_address().empty())
    return state.SkipWithError("no private D-Bus session with a keyring");
  qm::test::HeadlessProgram program(program_env(dir, keyring), dir / "program.stderr");
  if (program.url().empty()) return state.SkipWithError("the program did not start");
  if (program.call("login", {{"email", "resume@example.com"}, {"password", "pw"}}).status != 200)
    return state.SkipWithError("sign-in failed");

  const long before_first = last_request_seq();
  // The clean run sent 2,000 files in batches of at most 200: hold the sixth.
  standin_post("__admin/script",
               {{"endpoint", "imessages/media_upload"},
                {"responses",
                 {{{"action", "pass"}, {"times", kHeldBatch - 1}}, {{"hold", "resume-kill"}}}}});
  std::thread first([&] { sync_imessage(program); });
  auto gate_waiting = [] {
    const Json g = qm::bench::standin_call("GET", "__admin/gates", nullptr)["gates"];
    return g.contains("resume-kill") && g["resume-kill"]["waiting"].get<int>() > 0;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!gate_waiting() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool reached = gate_waiting();
  program.kill_now();
  first.join();
  standin_post("__admin/gates/resume-kill/open", Json::object());
  qm::bench::standin_call("DELETE", "__admin/script", nullptr);
  if (!reached) return state.SkipWithError("the run ended before its middle media batch");
  // The held batch and whatever else the killed program had sent in full are still being
  // handled after the kill: the killed run's part ends when the stand-in has closed the
  // last of its connections. Only then does the log say what the service held at the
  // restart, and every later entry belongs to the resumed run.
  const auto quiet_limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (qm::bench::standin_call("GET", "__admin/connections")["open"].get<int>() > 0) {
    if (std::chrono::steady_clock::now() > quiet_limit)
      return state.SkipWithError("the killed program's requests never ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long at_restart = last_request_seq();
  const Sent killed = sent_since(before_first);

  double seconds = 0;
  bool ok = false;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = program.restart();
    auto r = ok ? sync_imessage(program) : qm::test::BridgeAnswer{};
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ok = ok && r.status == 200 && r.body["imessage"]["success"] == true;
    if (!ok) std::fprintf(stderr, "resumed run failed: %d %s\n", r.status, r.body.dump().c_str());
    state.SetIterationTime(seconds);
  }
  const double peak = peak_rss_mib_of(program.pid());
  program.stop();
  if (!ok) return state.SkipWithError("the resumed run failed");
  // Bytes the resumed run sent again: messages and files the service already held when
  // they came. With no file sent twice by the resumed run itself, that is what the killed
  // run had stored.
  const Sent resumed = sent_since(at_restart);
  const double resent = resumed.resent_message_bytes + resumed.resent_file_bytes;
  if (resumed.repeated_files > 0)
    std::printf("resume_bench: the resumed run itself sent %.0f files more than once\n",
                resumed.repeated_files);

  const double clean_vs_floor = g_ipc.seconds / g_curl.seconds;
  const double resumed_vs_clean = seconds / g_ipc.seconds;
  state.counters["clean_vs_curl"] = clean_vs_floor;
  state.counters["resumed_vs_clean"] = resumed_vs_clean;
  state.counters["program_peak_rss_mib"] = peak;
  state.counters["resent_bytes"] = resent;
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf(
      "resume_bench: clean run through the bridge %.2f s vs curl %.2f s: %.2fx (goal <= 2)\n"
      "resume_bench: resumed after a kill at media batch %d: %.2f s vs clean %.2f s: %.2fx "
      "(goal <= 1.2)\n"
      "resume_bench: the killed run had stored %.0f messages and %.0f files (%.1f MiB sent); "
      "the resumed run stored %.0f new messages and sent %.0f files (%.1f MiB sent)\n"
      "resume_bench: re-sent %.0f bytes (%.2f MiB) of content the killed run had stored: "
      "%.0f of messages, %.0f of files\n"
      "resume_bench: program peak RSS %.0f MiB\n",
      g_ipc.seconds, g_curl.seconds, clean_vs_floor, kHeldBatch, seconds, g_ipc.seconds,
      resumed_vs_clean, killed.new_messages, killed.stored_files, killed.bytes / kMiB,
      resumed.new_messages, resumed.files, resumed.bytes / kMiB, resent, resent / kMiB,
      resumed.resent_message_bytes, resumed.resent_file_bytes, peak);
}
BENCHMARK(BM_ResumedRunThroughBridge)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
