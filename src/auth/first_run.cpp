#include "auth/first_run.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "auth/token_store.h"
#include "db/backup_folder.h"
#include "db/cache_db.h"
#include "gallery/paths.h"
#include "logging/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace qm::auth::first_run {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr auto kStaleAfter = std::chrono::seconds(600);

std::mutex g_outcome_mu;
std::optional<UpdateOutcome> g_outcome;

std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : "None";
}

fs::path quillmark_dir_default() {
  auto base = platform::config_dir();
  return (base ? *base : platform::temp_dir()) / "Quillmark";
}

std::optional<std::string> current_file_id() {
  auto exe = platform::current_exe();
  if (!exe) return std::nullopt;
  struct stat st {};
  if (::stat(exe->c_str(), &st) != 0) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(st.st_ino));
  return std::string(buf);
}

void remove_tree(const fs::path& p, const char* ok_prefix, const char* warn_prefix,
                 const CheckContext& ctx) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) {
    ctx.diag(std::string(warn_prefix) + p.string() + ": " + ec.message());
  } else {
    ctx.diag(std::string(ok_prefix) + p.string());
  }
}

void wipe(const CheckContext& ctx) {
  const auto& t = ctx.targets;
  // 1. Keychain.
  auto cleared = t.clear_keychain();
  if (cleared) {
    ctx.diag("[first_run] keyring cleared");
  } else {
    ctx.diag("[first_run] WARN: TokenStore::clear failed: " + cleared.error());
  }
  // 2. Cache database and its companions.
  auto db = t.cache_db_path();
  if (!db) {
    ctx.diag("[first_run] WARN: cache_db_path() failed: " + db.error());
  } else {
    for (const char* suffix : {"", "-journal", "-shm", "-wal"}) {
      fs::path p = *db + suffix;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      if (fs::remove(p, ec) && !ec) {
        ctx.diag("[first_run] cache DB removed: " + p.string());
      } else {
        ctx.diag("[first_run] WARN: cache DB delete failed at " + p.string() + ": " + ec.message());
      }
    }
  }
  // 3. Retry media.
  if (auto dir = t.retry_media_dir()) {
    remove_tree(*dir, "[first_run] retry_media removed: ",
                "[first_run] WARN: retry_media wipe failed at ", ctx);
  }
  // 4. Gallery cache.
  if (auto dir = t.gallery_cache_dir(); dir && fs::exists(*dir)) {
    remove_tree(*dir, "[first_run] gallery_cache removed: ",
                "[first_run] WARN: gallery_cache wipe failed at ", ctx);
  }
  // 5. Staging folders of the sync runs.
  for (const auto& dir : t.staging_dirs()) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    remove_tree(dir, "[first_run] temp media dir removed: ",
                "[first_run] WARN: temp dir delete failed at ", ctx);
  }
  // 6. Optimised copies inside the phone backups of the backup folder.
  if (auto text = platform::read_whole_file(ctx.quillmark_dir / "settings.json")) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.contains("backup_dir") && j["backup_dir"].is_string()) {
      fs::path backup = j["backup_dir"].get<std::string>();
      std::error_code ec;
      if (fs::exists(backup, ec)) sweep_optimized_in(backup, 0, ctx.diag);
    }
  }
  // 7. Settings.
  for (const char* name : {"settings.json", "settings.json.bak", "settings.json.tmp"}) {
    fs::path p = ctx.quillmark_dir / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    if (fs::remove(p, ec) && !ec) {
      ctx.diag("[first_run] settings removed: " + p.string());
    } else {
      ctx.diag("[first_run] WARN: settings delete failed at " + p.string() + ": " + ec.message());
    }
  }
  // 8. Earlier logs.
  std::error_code ec;
  fs::directory_iterator it(ctx.quillmark_dir / "logs", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!platform::valid_utf8(name) || name.size() < 10 || !name.starts_with("quillmark."))
      continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    if (rec)
      ctx.diag("[first_run] WARN: log delete failed at " + it->path().string() + ": " +
               rec.message());
  }
}

}  // namespace

const char* launch_kind_name(LaunchKind k) {
  switch (k) {
    case LaunchKind::FirstLaunch:
      return "FirstLaunch";
    case LaunchKind::Reinstall:
      return "Reinstall";
    case LaunchKind::Update:
      return "Update";
    case LaunchKind::Normal:
      return "Normal";
  }
  return "Normal";
}

std::optional<MarkerState> parse_marker(std::string_view text) {
  MarkerState m;
  bool first = true;
  while (!text.empty() || first) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      auto tag = platform::trim_ascii(line);
      if (tag != "v2" && tag != "v1") return std::nullopt;
      first = false;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = platform::trim_ascii(line.substr(0, eq));
    std::string value(platform::trim_ascii(line.substr(eq + 1)));
    if (key == "file_id") {
      m.file_id = value;
    } else if (key == "app_version") {
      m.app_version = value;
    } else if (key == "update_flag") {
      m.update_flag = value == "1";
    }
  }
  return m;
}

std::string format_marker(const std::optional<std::string>& file_id, const std::string& version) {
  std::string out = "v2\n";
  if (file_id) out += "file_id=" + *file_id + "\n";
  out += "app_version=" + version + "\n";
  out += "update_flag=1\n";
  return out;
}

fs::path install_marker_path() {
  return quillmark_dir_default() / ".install_marker";
}

platform::Expected<void, std::error_code> set_update_pending(
    bool pending, const std::optional<std::string>& target) {
  fs::path file = install_marker_path().replace_filename(".update_pending");
  std::error_code ec;
  if (!pending) {
    fs::remove(file, ec);
    if (ec) return platform::Unexpected{ec};
    return {};
  }
  if (auto made = platform::create_private_dirs(file.parent_path()); !made) return made;
  return platform::write_whole_file(
      file, target ? std::string(platform::trim_ascii(*target)) : std::string());
}

std::optional<UpdateOutcome> take_update_outcome() {
  std::lock_guard lock(g_outcome_mu);
  auto out = std::move(g_outcome);
  g_outcome.reset();
  return out;
}

LaunchReport run_check(const CheckContext& ctx) {
  const fs::path marker_path = ctx.quillmark_dir / ".install_marker";
  const fs::path pending_path = ctx.quillmark_dir / ".update_pending";

  std::optional<MarkerState> marker;
  if (auto text = platform::read_whole_file(marker_path)) marker = parse_marker(*text);

  auto pending_text = platform::read_whole_file(pending_path);
  std::optional<std::string> pending_version;
  bool pending_matches = false;
  bool pending_stale = false;
  if (pending_text) {
    auto v = platform::trim_ascii(*pending_text);
    if (!v.empty()) pending_version = std::string(v);
    pending_matches = !pending_version || *pending_version == ctx.current_version;
    struct stat st {};
    if (::stat(pending_path.c_str(), &st) == 0) {
      auto mtime = system_clock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec) +
                   std::chrono::duration_cast<system_clock::duration>(
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
      pending_stale = mtime <= ctx.now && ctx.now - mtime > kStaleAfter;
    }
  }

  const bool version_changed =
      !marker || !marker->app_version || *marker->app_version != ctx.current_version;

  LaunchKind kind;
  if (!marker) {
    kind = LaunchKind::FirstLaunch;
  } else if (!marker->file_id) {
    kind = LaunchKind::Normal;
  } else if (!version_changed) {
    const std::string& stored = *marker->file_id;
    auto dash = stored.rfind('-');
    bool same = !ctx.current_file_id || stored == *ctx.current_file_id ||
                (dash != std::string::npos && stored.substr(dash + 1) == *ctx.current_file_id);
    kind = same ? LaunchKind::Normal : LaunchKind::Reinstall;
  } else {
    kind = marker->update_flag && !pending_matches ? LaunchKind::Reinstall : LaunchKind::Update;
  }

  std::optional<UpdateOutcome> outcome;
  if (kind == LaunchKind::Update && pending_matches) {
    outcome = UpdateOutcome{true, marker->app_version, ctx.current_version};
  } else if (pending_text && !version_changed && pending_stale &&
             (!pending_version || *pending_version != ctx.current_version)) {
    outcome = UpdateOutcome{false, std::nullopt, pending_version};
  }

  if (pending_text && (version_changed || (outcome && !outcome->installed))) {
    std::error_code ec;
    fs::remove(pending_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      ctx.diag("[first_run] WARN: failed to clear update flag: " + ec.message());
    }
  }

  std::optional<std::string> previous = marker ? marker->app_version : std::nullopt;
  switch (kind) {
    case LaunchKind::FirstLaunch:
      ctx.diag("[first_run] no install marker \u2014 fresh install detected, wiping");
      wipe(ctx);
      break;
    case LaunchKind::Reinstall:
      ctx.diag(
          "[first_run] reinstall detected (file ID or version changed without in-app update), "
          "wiping");
      wipe(ctx);
      break;
    case LaunchKind::Update:
      ctx.diag("[first_run] app version changed (" + debug_opt(previous) + " -> " +
               ctx.current_version + ") \u2014 treating as update, keeping session");
      break;
    case LaunchKind::Normal:
      break;
  }

  auto written = platform::create_private_dirs(ctx.quillmark_dir);
  if (written)
    written = platform::write_whole_file(marker_path,
                                         format_marker(ctx.current_file_id, ctx.current_version));
  if (!written) {
    ctx.diag("[first_run] WARN: failed to write install marker at " + quoted(marker_path) + ": " +
             written.error().message());
  }

  LaunchReport report{previous, outcome,
                      kind == LaunchKind::FirstLaunch || kind == LaunchKind::Reinstall, kind};
  {
    std::lock_guard lock(g_outcome_mu);
    g_outcome = outcome;
  }
  return report;
}

CheckContext default_context() {
  CheckContext ctx;
  ctx.quillmark_dir = quillmark_dir_default();
  ctx.current_version = QM_VERSION;
  ctx.current_file_id = current_file_id();
  ctx.now = system_clock::now();
  ctx.diag = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  ctx.targets.clear_keychain = []() -> platform::Expected<void, std::string> {
    auto r = TokenStore::clear();
    if (!r) return platform::Unexpected{r.error().fmt()};
    return {};
  };
  ctx.targets.cache_db_path = []() -> platform::Expected<std::string, std::string> {
    auto p = db::cache_db_path();
    if (!p) return platform::Unexpected{p.error().fmt()};
    return *p;
  };
  ctx.targets.retry_media_dir = []() -> std::optional<fs::path> {
    // Only its location matters here: the folder is about to be deleted.
    auto folder = db::cache_folder();
    if (!folder) return std::nullopt;
    return *folder / "retry_media";
  };
  ctx.targets.gallery_cache_dir = [] { return gallery::gallery_cache_dir(); };
  ctx.targets.staging_dirs = []() -> std::vector<fs::path> {
    auto priv = platform::private_temp_dir();
    if (!priv) return {};
    return {*priv / kImStagingName, *priv / kWaStagingName};
  };
  return ctx;
}

LaunchReport run_first_run_wipe_if_needed() {
  return run_check(default_context());
}

void sweep_optimized_in(const fs::path& dir, int depth,
                        const std::function<void(const std::string&)>& diag, bool inside_backup) {
  if (depth > 32) {
    diag("[first_run] WARN: sweep depth cap reached at " + dir.string() +
         "; skipping deeper recursion");
    return;
  }
  std::error_code ec;
  // Only the program's own copies live inside phone backups; a user's own photo
  // folder under the backup folder is never touched.
  inside_backup = inside_backup || fs::exists(db::BackupFolder::manifest_path(dir), ec);
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  static const char* kExts[] = {"jpg", "jpeg", "png",  "gif",  "bmp",
                                "tif", "tiff", "webp", "heic", "heif"};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      sweep_optimized_in(it->path(), depth + 1, diag, inside_backup);
      continue;
    }
    if (!inside_backup) continue;
    std::string stem = it->path().stem().string();
    std::string ext = it->path().extension().string();
    if (ext.empty() || !platform::valid_utf8(stem) || stem.size() < 10 ||
        !stem.ends_with("_optimized"))
      continue;
    ext.erase(0, 1);
    if (!platform::valid_utf8(ext)) continue;
    ext = platform::to_lower_ascii(ext);
    bool image = false;
    for (const char* e : kExts) image = image || ext == e;
    if (!image) continue;
    std::error_code rec;
    fs::remove(it->path(), rec);
    if (rec)
      diag("[first_run] WARN: optimized image delete failed at " + it->path().string() + ": " +
           rec.message());
  }
}

void LaunchReport::log() const {
  const std::string verdict = launch_kind_name(kind);
  if (wiped) {
    logging::warn("lifecycle",
                  "first-run check: local data wiped (session, cache, settings, earlier logs)",
                  {{"verdict", logging::display(verdict)},
                   {"previous_version", logging::display(debug_opt(previous_version))},
                   {"version", QM_VERSION}});
  } else {
    logging::info("lifecycle", "first-run check",
                  {{"verdict", logging::display(verdict)},
                   {"previous_version", logging::display(debug_opt(previous_version))},
                   {"version", QM_VERSION}});
  }
  if (!update_outcome) return;
  if (update_outcome->installed) {
    logging::info("lifecycle", "in-app update installed",
                  {{"from", logging::display(debug_opt(update_outcome->from_version))},
                   {"to", logging::display(update_outcome->to_version.value_or(""))}});
  } else {
    logging::warn("lifecycle", "in-app update did not install",
                  {{"target_version", logging::display(debug_opt(update_outcome->to_version))},
                   {"msi_log", logging::display(logging::log_dir() / "msi-update.log")}});
  }
}

}  // namespace qm::auth::first_run
