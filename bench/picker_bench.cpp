// The chat picker on a backup of one million iMessage messages in 10,000 chats and
// 200,000 WhatsApp messages in 1,000 chats: the full listing with an empty cache and
// from the cache, the names-only pass, both counting commands alone and asked together as
// the page asks, and peak memory. Beside the listing its floor: the sqlite3 command-line
// tool running the listing's grouping statements, one process per database, both started
// together; beside each count its own: the sqlite3 tool running that count's statements
// the same way, then the files it looks for checked in a plain loop. Goals: each count
// <= 1.5 x its floor, both together <= 1.2 x the slower alone. The backup is generated
// once into the build folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "db/backup_folder.h"
#include "parse/attachments.h"
#include "picker/chat_list.h"
#include "picker/counts_commands.h"
#include "picker/imessage_sql.h"
#include "picker/wa_chats.h"
#include "picker/wa_counts.h"
#include "platform/secret_store.h"
#include "shell/event_hub.h"
#include "shell/headless_app.h"
#include "shell/local_scope.h"
#include "whatsapp/models.h"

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
  std::string cmd = "sqlite3 'file:" + sms->file.string() + "?immutable=1' < '" +
                    (dir / "floor_sms.sql").string() + "' > /dev/null &";
  if (wa) {
    std::ofstream(dir / "floor_wa.sql") << ".parameter set ?1 0\n.parameter set ?2 0\n"
                                        << qm::picker::wa_sql::sessions() << ";\n"
                                        << qm::picker::wa_sql::msg_counts() << ";\n"
                                        << qm::picker::wa_sql::media_counts() << ";\n";
    cmd += " sqlite3 'file:" + wa->file.string() + "?immutable=1' < '" +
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

// ---- The two counting commands, signed in to the service stand-in (a fresh account:
// every chat counts as never synced). Their floor, measured beside each run: the
// sqlite3 tool running the same counting statements on the same files, one process
// per database started together, then the same file checks in a plain loop.

struct Signed {
  std::shared_ptr<qm::state::AppState> st;
  std::string error;
  Signed() {
    auto& service = qm::bench::standin();
    qm::platform::set_secret_store(std::make_shared<qm::platform::MemorySecretStore>());
    const std::string email = "picker@example.com";
    qm::bench::seed_user(email);
    auto app = std::make_shared<qm::shell::HeadlessApp>(qm::shell::EventHub::create(),
                                                        std::make_shared<qm::shell::LocalScope>());
    st = qm::state::AppState::create(app, service.base);
    auto session = st->auth->login(email, "pw");
    if (!session) {
      error = "sign-in failed: " + session.error().fmt();
      return;
    }
    st->session->session = *session;
    st->mark_bootstrap_done();
  }
};

Signed& signed_in() {
  static Signed s;
  return s;
}

namespace sql = qm::picker::im_sql;

std::string replace_head(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The attachment listing that the media count of `count_sql` runs with file checks.
std::string media_listing(const std::string& count_sql) {
  return replace_head(count_sql, sql::kModernMediaHead, sql::kModernMediaList);
}

// What one command's counting reads: the statements per database and the files it
// looks for, worked out once from the backup (untimed).
struct CountWork {
  std::string sms_script, wa_script;
  std::vector<fs::path> files;
};

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The attachments a media listing names, as the backup's files.
std::vector<fs::path> attachment_files(const fs::path& root, const qm::db::ForeignDb& sms,
                                       const std::string& listing, std::string& lookups) {
  std::vector<fs::path> out;
  auto conn = std::move(qm::db::open_immutable(sms)).value();
  (void)conn.exec(sql::kCreateUploaded);
  (void)conn.exec(sql::kCreateCutoffs);
  auto st = std::move(conn.prepare(listing)).value();
  for (int i = 1; i <= sqlite3_bind_parameter_count(st.raw()); ++i) st.bind(i, 0);
  std::vector<std::string> paths;
  while (*st.step()) {
    if (auto name = st.row().opt_text(1); name && *name)
      paths.push_back(qm::parse::normalize_relative_path(**name));
  }
  auto backup = std::move(qm::db::BackupFolder::open(root)).value();
  const auto ids = std::move(backup.attachment_file_ids(paths)).value();
  for (const auto& p : paths) {
    if (auto it = ids.find(p); it != ids.end())
      out.push_back(qm::db::backup_file_path(root, it->second));
  }
  // The manifest statements of the lookup, 500 paths each.
  for (std::size_t off = 0; off < paths.size(); off += 500) {
    lookups +=
        "SELECT relativePath, fileID FROM Files WHERE +domain = 'MediaDomain' AND "
        "relativePath IN (";
    for (std::size_t k = off; k < std::min(paths.size(), off + 500); ++k)
      lookups += (k > off ? ", " : "") + sql_text(paths[k]);
    lookups += ");\n";
  }
  return out;
}

// The WhatsApp media files the eligible messages name.
std::vector<fs::path> whatsapp_files(const fs::path& root, const qm::db::ForeignDb& wa) {
  std::set<std::string> media;
  auto conn = std::move(qm::db::open_immutable(wa)).value();
  auto st = std::move(conn.prepare(qm::picker::wa_eligible_messages_sql(true))).value();
  while (*st.step()) {
    auto type = st.row().opt_i64(2);
    auto path = st.row().opt_text(3);
    if (type && type->value_or(0) != 7 && path && *path) media.insert("Message/" + **path);
  }
  auto manifest =
      std::move(qm::db::Database::open(qm::db::BackupFolder::manifest_path(root).string(),
                                       qm::db::OpenOptions::read_only_file()))
          .value();
  auto files = std::move(manifest.prepare(qm::picker::kWaManifestFiles)).value();
  files.bind(1, qm::whatsapp::kWaDomain);
  std::map<std::string, std::string> ids;
  while (*files.step()) {
    auto rel = files.row().text(0);
    auto id = files.row().text(1);
    if (rel && id && media.contains(*rel)) ids[*rel] = *id;
  }
  std::vector<fs::path> out;
  for (const auto& [rel, id] : ids) out.push_back(qm::db::backup_file_path(root, id));
  return out;
}

CountWork count_work(const fs::path& root, bool new_content) {
  CountWork w;
  const auto sms = qm::db::backup_db_path(root, "HomeDomain", "Library/SMS/sms.db");
  const auto wa =
      qm::db::backup_db_path(root, qm::whatsapp::kWaDomain, qm::whatsapp::kChatStorageName);
  std::string lookups;
  std::string& s = w.sms_script;
  s = ".parameter init\n.parameter set ?1 0\n.parameter set ?2 0\n.output /dev/null\n";
  s += std::string(sql::kCreateUploaded) + ";\n" + sql::kCreateCutoffs + ";\n";
  if (!new_content) {
    s += sql::count_messages_modern(false) + ";\n";
    const std::string listing = media_listing(sql::count_media_modern(false));
    s += listing + ";\n";
    auto files = attachment_files(root, *sms, listing, lookups);
    w.files.insert(w.files.end(), files.begin(), files.end());
  }
  s += sql::new_messages_modern() + ";\n";
  const std::string listing = media_listing(sql::new_media_modern());
  s += listing + ";\n";
  auto files = attachment_files(root, *sms, listing, lookups);
  w.files.insert(w.files.end(), files.begin(), files.end());
  if (new_content) s += sql::new_image_dates_modern() + ";\n";
  s += ".open --readonly '" + qm::db::BackupFolder::manifest_path(root).string() + "'\n" + lookups;

  w.wa_script =
      ".output /dev/null\n" + qm::picker::wa_eligible_messages_sql(true) + ";\n" +
      ".open --readonly '" + qm::db::BackupFolder::manifest_path(root).string() + "'\n" +
      replace_head(qm::picker::kWaManifestFiles, "?1", sql_text(qm::whatsapp::kWaDomain)) + ";\n";
  files = whatsapp_files(root, *wa);
  w.files.insert(w.files.end(), files.begin(), files.end());
  // The tool opens the chat databases as the counts do: read-only, immutable.
  w.sms_script = ".open --readonly 'file:" + sms->file.string() + "?immutable=1'\n" + w.sms_script;
  w.wa_script = ".open --readonly 'file:" + wa->file.string() + "?immutable=1'\n" + w.wa_script;
  return w;
}

// The floor's seconds: both scripts side by side, then the file checks. -1 when either
// script fails.
double count_floor_seconds(const CountWork& w, const std::string& name) {
  const fs::path dir = data_dir();
  const fs::path sms = dir / (name + "_sms.sql"), wa = dir / (name + "_wa.sql");
  std::ofstream(sms) << w.sms_script;
  std::ofstream(wa) << w.wa_script;
  std::ofstream(dir / (name + ".sh")) << "sqlite3 -bail < '" << sms.string() << "' & a=$!\n"
                                      << "sqlite3 -bail < '" << wa.string() << "' & b=$!\n"
                                      << "wait $a && wait $b\n";
  const std::string cmd = "sh '" + (dir / (name + ".sh")).string() + "'";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  std::size_t present = 0;
  for (const auto& f : w.files) {
    struct stat sb {};
    if (::stat(f.c_str(), &sb) == 0 && sb.st_size > 0) ++present;
  }
  benchmark::DoNotOptimize(present);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Medians of the runs, each beside its floor run; the ratio of the two.
struct CountFigures {
  std::vector<double> seconds, floor;
};
std::map<std::string, CountFigures> g_counts;

void report(benchmark::State& state, const std::string& name, const CountFigures& f) {
  const double m = median(f.seconds), fl = median(f.floor);
  state.counters["median_s"] = m;
  state.counters["floor_s"] = fl;
  state.counters["ratio_to_floor"] = fl > 0 ? m / fl : 0;
  std::printf("picker_bench: %s median %.2f s, floor %.2f s: %.2fx\n", name.c_str(), m, fl,
              fl > 0 ? m / fl : 0);
}

enum class Count { BackupMessages, NewContent, Both };

bool answer(Count c, const std::string& root) {
  auto& st = *signed_in().st;
  auto r = c == Count::NewContent ? qm::picker::count_new_content(st, root, {})
                                  : qm::picker::count_backup_messages(st, root, {});
  return r.has_value();
}

void run_count(benchmark::State& state, Count which) {
  const fs::path root = backup_or_skip(state);
  if (root.empty()) return;
  if (!signed_in().error.empty()) return state.SkipWithError(signed_in().error.c_str());
  static const CountWork backup_work = count_work(root, false);
  static const CountWork new_work = count_work(root, true);
  const double rss_before = peak_rss_mib();
  const char* name = which == Count::BackupMessages ? "count_backup_messages"
                     : which == Count::NewContent   ? "count_new_content"
                                                    : "both_together";
  CountFigures& f = g_counts[name];
  for (auto _ : state) {
    const auto t0 = Clock::now();
    bool ok = true;
    if (which == Count::Both) {
      // As the page asks: both at once.
      std::thread other([&] { ok = answer(Count::NewContent, root.string()) && ok; });
      const bool mine = answer(Count::BackupMessages, root.string());
      other.join();
      ok = ok && mine;
    } else {
      ok = answer(which, root.string());
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) return state.SkipWithError("a count failed");
    state.SetIterationTime(s);
    f.seconds.push_back(s);
    if (which != Count::Both) {
      const CountWork& work = which == Count::NewContent ? new_work : backup_work;
      const double floor = count_floor_seconds(work, name);
      if (floor < 0) return state.SkipWithError("the sqlite3 floor failed");
      f.floor.push_back(floor);
      state.counters["files_checked"] = static_cast<double>(work.files.size());
    }
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["rss_growth_MiB"] = peak_rss_mib() - rss_before;
  if (which != Count::Both) {
    report(state, name, f);
  } else {
    // Its measure is one of them alone, run before it in the same process.
    const double alone = std::max(median(g_counts["count_backup_messages"].seconds),
                                  median(g_counts["count_new_content"].seconds));
    const double together = median(f.seconds);
    state.counters["vs_one_alone"] = alone > 0 ? together / alone : 0;
    std::printf("picker_bench: both together %.2f s vs the slower alone %.2f s: %.2fx\n", together,
                alone, alone > 0 ? together / alone : 0);
  }
}

void BM_CountBackupMessages(benchmark::State& state) {
  run_count(state, Count::BackupMessages);
}
void BM_CountNewContent(benchmark::State& state) {
  run_count(state, Count::NewContent);
}
void BM_CountBothTogether(benchmark::State& state) {
  run_count(state, Count::Both);
}

BENCHMARK(BM_ListBackupChatsCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ListBackupChatsCached)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ListBackupChatNames)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CountBackupMessages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CountNewContent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CountBothTogether)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
