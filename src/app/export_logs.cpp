#include "app/export_logs.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <vector>

#include "logging/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// Lines of this command are logged under its module's path.
constexpr std::string_view kTarget = "quillmark::commands";

// Exports run one at a time: two in the same second would otherwise share the default
// archive path.
std::mutex g_export_mu;

constexpr std::array<std::string_view, 10> kProtectedPrefixes = {
    "c:\\windows\\", "c:\\program files", "/etc/", "/usr/", "/system/", "/private/",
    // The same idea on Linux: kernel and device file systems and the boot folder.
    "/proc/", "/sys/", "/dev/", "/boot/"};

// DOS date of 1980-01-01 (year offset 0, month 1, day 1) and time 00:00:00: the zip
// format's earliest time, so a bundle's bytes do not depend on when the logs were copied.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTimeMidnight = 0;

AppError internal(std::string message) {
  return AppError::internal(std::move(message));
}

// Copies the bundle's files into `snapshot`. Per-file failures cost a WARN line and
// the file; failing to list the log folder fails the step.
Result<void> build_snapshot(const fs::path& log_dir, const fs::path& snapshot) {
  std::error_code ec;
  fs::directory_iterator it(log_dir, ec);
  if (ec) return AppError::from_io(ec);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      logging::warn(kTarget, "export_logs snapshot: read_dir entry failed; skipping",
                    {{"error", logging::display(ec.message())}});
      break;
    }
    std::error_code sec;
    if (!it->is_regular_file(sec) || sec) continue;
    const std::string name = it->path().filename().string();
    if (!export_takes_file(name)) continue;
    std::error_code cec;
    fs::copy_file(it->path(), snapshot / name, fs::copy_options::overwrite_existing, cec);
    if (cec) {
      logging::warn(
          kTarget, "export_logs snapshot: copy failed; skipping",
          {{"file", logging::display(it->path())}, {"error", logging::display(cec.message())}});
    }
  }
  if (ec) return AppError::from_io(ec);
  return {};
}

std::string zip_error_text(zip_t* za) {
  const char* t = zip_strerror(za);
  return t != nullptr ? t : "zip error";
}

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string t = zip_error_strerror(&e);
  zip_error_fini(&e);
  return t;
}

// Adds one stored-in-memory entry; the data must outlive zip_close. Returns false when
// the entry could not be started.
bool add_entry(zip_t* za, const std::string& name, const std::string& data, std::string* err) {
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (src == nullptr) {
    *err = zip_error_text(za);
    return false;
  }
  const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    *err = zip_error_text(za);
    zip_source_free(src);
    return false;
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(za, i, kDosTimeMidnight, kDosDate1980, 0) != 0) {
    *err = zip_error_text(za);
    return false;
  }
  return true;
}

std::optional<std::string> read_whole(const fs::path& p, bool* opened) {
  std::ifstream in(p, std::ios::binary);
  *opened = static_cast<bool>(in);
  if (!in) return std::nullopt;
  std::string data;
  std::array<char, 64 * 1024> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    data.append(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return data;
}

// Writes the archive: "system-info.txt" first, then the snapshot's files by name. The
// zip library writes a temporary file beside the archive and renames it into place when
// the archive is complete, so the destination never holds half an archive.
Result<void> write_archive(const fs::path& archive, const std::string& system_info,
                           const fs::path& snapshot) {
  // The logs hold names, numbers and the e-mail address: the archive is its owner's
  // alone. The zip library gives its new file the mode of the file it replaces, so one
  // of mode 0600 is there first (an empty one, made here, is removed on failure).
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(archive, ec));
  if (existed) {
    (void)platform::make_private(archive, false);
  } else if (auto made = platform::create_private_file(archive); !made) {
    return AppError::from_io(made.error());
  }
  const auto forget_made = [&] {
    std::error_code rec;
    if (!existed) fs::remove(archive, rec);
  };
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    forget_made();
    return AppError::io(error::code::kIoUnspecified, zip_error_text(code));
  }

  std::list<std::string> buffers;  // stable addresses until zip_close
  std::string err;
  if (!add_entry(za, "system-info.txt", buffers.emplace_back(system_info), &err)) {
    logging::warn(kTarget, "export_logs: start_file system-info.txt failed; skipping",
                  {{"error", logging::display(err)}});
  }

  std::vector<fs::path> files;
  fs::directory_iterator it(snapshot, ec);
  if (ec) {
    zip_discard(za);
    forget_made();
    return AppError::from_io(ec);
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      logging::warn(kTarget, "export_logs: read_dir entry failed; skipping",
                    {{"error", logging::display(ec.message())}});
      break;
    }
    std::error_code sec;
    if (it->is_regular_file(sec) && !sec) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    if (!platform::valid_utf8(name)) continue;
    bool opened = false;
    std::optional<std::string> data = read_whole(f, &opened);
    if (!opened) {
      logging::warn(kTarget, "export_logs: open failed; skipping", {{"file", logging::display(f)}});
      continue;
    }
    if (!data) {
      logging::warn(kTarget, "export_logs: read failed; skipping", {{"file", logging::display(f)}});
      data.emplace();
    }
    if (!add_entry(za, name, buffers.emplace_back(std::move(*data)), &err)) {
      logging::warn(kTarget, "export_logs: start_file failed; skipping",
                    {{"file", logging::display(f)}, {"error", logging::display(err)}});
    }
  }

  if (zip_close(za) != 0) {
    std::string text = zip_error_text(za);
    zip_discard(za);
    forget_made();
    return AppError::io(error::code::kIoUnspecified, text);
  }
  return {};
}

}  // namespace

ExportEnv default_export_env() {
  ExportEnv env;
  env.log_dir = logging::log_dir();
  env.snapshot_root = platform::private_temp_dir().value_or(fs::path());
  env.clock = platform::system_clock();
  return env;
}

std::string export_archive_name(platform::UtcTime t) {
  return "logs_export_" + platform::format_compact_utc(t) + ".zip";
}

bool export_takes_file(std::string_view name) {
  return name.starts_with("quillmark.") || name == "msi-update.log";
}

Result<fs::path> validate_export_destination(std::string_view destination) {
  if (platform::trim_ascii(destination).empty())
    return AppError::other("export_logs: destination_path empty");
  const fs::path dest{std::string(destination)};
  if (platform::to_lower_ascii(dest.extension().string()) != ".zip")
    return AppError::other("export_logs: destination_path must end in .zip");
  const fs::path parent = dest.parent_path();
  if (parent.empty()) return AppError::other("export_logs: destination has no parent");
  std::error_code ec;
  const fs::file_status st = fs::status(parent, ec);
  if (ec || !fs::is_directory(st)) {
    return AppError::other("export_logs: parent directory does not exist: " + parent.string());
  }
  const fs::path canon = fs::canonical(parent, ec);
  if (ec) return AppError::other("export_logs: canonicalize parent: " + ec.message());
  // Compared with a trailing separator, so the protected folder itself ("/etc") is
  // caught as well as everything below it.
  std::string probe = platform::to_lower_ascii(canon.string());
  if (!probe.ends_with('/')) probe.push_back('/');
  for (std::string_view prefix : kProtectedPrefixes) {
    if (probe.starts_with(prefix)) {
      return AppError::other("export_logs: destination is inside a protected system directory (" +
                             std::string(prefix) + ")");
    }
  }
  std::error_code lec;
  const fs::file_status lst = fs::symlink_status(parent, lec);
  if (!lec && fs::is_symlink(lst))
    return AppError::other("export_logs: destination parent is a symlink");
  return canon / dest.filename();
}

std::string build_system_info(const SystemFacts& f, platform::UtcTime now) {
  std::ostringstream o;
  o << "Quillmark support bundle\n"
    << "Generated:     "
    << platform::format_local_seconds_with_offset(now, platform::process_time_zone()) << "\n"
    << "App version:   " << f.version << "\n"
    << "OS family:     " << f.os << "\n"
    << "OS version:    " << f.os_version << "\n"
    << "Architecture:  " << f.arch << "\n"
    << f.shell_name << " runtime: " << f.shell_version << "\n"
    << "Host ID:       " << f.host_id << "  (stable hash of hostname; cleartext never logged)\n"
    << "\n"
    << "This zip contains the past 7 days of Quillmark log files. The\n"
    << "daily log binds session_id \u2194 user_email via the `Session started`\n"
    << "lifecycle line \u2014 search that line, then grep `[<session_id>]` to\n"
    << "scope a single user's events.\n";
  return o.str();
}

std::string build_system_info() {
  return build_system_info(system_facts(), std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now()));
}

Result<std::string> export_logs(shell::AppHandle& app,
                                const std::optional<std::string>& destination,
                                const ExportEnv& env) {
  std::lock_guard lock(g_export_mu);
  std::error_code ec;
  (void)fs::status(env.log_dir, ec);
  if (ec || !fs::exists(env.log_dir))
    return internal("log directory does not exist: " + env.log_dir.string());

  const platform::UtcTime now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(env.clock->now());
  const std::string stamp = platform::format_compact_utc(now);
  const std::string name = export_archive_name(now);

  fs::path archive;
  if (!destination) {
    if (!env.log_dir.has_parent_path() || env.log_dir.parent_path() == env.log_dir) {
      return internal("log dir has no parent");
    }
    archive = env.log_dir.parent_path() / name;
  } else {
    archive = QM_TRY(validate_export_destination(*destination));
  }

  logging::flush();
  if (env.settle.count() > 0) env.clock->sleep_for(env.settle, platform::CancellationToken());

  // The snapshot lives in a fresh folder of our private temporary folder, never at a
  // guessable name in the shared one.
  if (env.snapshot_root.empty())
    return internal("export_logs snapshot io failed: no private temporary folder");
  std::string templ = (env.snapshot_root / ("quillmark_logs_export_" + stamp + "_XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return internal("export_logs snapshot io failed: " +
                    std::error_code(errno, std::generic_category()).message());
  }
  const fs::path snapshot = templ;

  Result<void> snap = build_snapshot(env.log_dir, snapshot);
  if (!snap) {
    fs::remove_all(snapshot, ec);
    return internal("export_logs snapshot io failed: " + snap.error().message());
  }

  const std::string info = build_system_info(system_facts(), now);
  Result<void> written = write_archive(archive, info, snapshot);
  if (!written) return internal("export_logs io failed: " + written.error().message());

  fs::remove_all(snapshot, ec);
  if (ec) {
    logging::warn(
        kTarget, "export_logs: snapshot cleanup failed",
        {{"error", logging::display(ec.message())}, {"path", logging::display(snapshot)}});
  }

  if (!destination) {
    Result<void> shown = app.reveal(archive);
    if (!shown) {
      logging::warn(kTarget, "export_logs: reveal_item_in_dir failed",
                    {{"error", logging::display(shown.error().message())},
                     {"path", logging::display(archive)}});
    }
  }
  return archive.string();
}

}  // namespace qm::app
