#include "device/backup_runner.h"

#include <limits>
#include <vector>

#include "logging/log.h"
#include "platform/text.h"

namespace qm::device {

namespace fs = std::filesystem;
using platform::CancellationToken;
using platform::LineReader;

namespace {

constexpr const char* kTarget = "device::device_manager";

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

Json progress_json(BackupPhase phase, std::uint8_t percent, std::optional<BackupMode> mode) {
  return BackupProgressEvent{phase, percent, mode}.to_json();
}

}  // namespace

DrainResult drain_backup(platform::UniqueFd stdout_fd,
                         const std::function<void(const Json&)>& emit_progress, ModeCell& mode,
                         const CancellationToken& cancel, std::chrono::milliseconds heartbeat) {
  LineReader reader(std::move(stdout_fd), 8192);
  const auto start = std::chrono::steady_clock::now();
  auto next_tick = start + heartbeat;
  std::optional<std::string> started_udid;
  std::optional<std::pair<std::string, double>> complete;
  std::uint8_t last_percent = 0;
  bool saw_cancelled = false;

  std::string raw;
  for (;;) {
    const auto st = reader.next_line(raw, &cancel, next_tick);
    if (st == LineReader::Status::Cancelled) return DrainCancelled{};
    if (st == LineReader::Status::Timeout) {
      logging::info("backup_timing", "Backup in progress",
                    {{"udid", started_udid.value_or("-")},
                     {"elapsed_ms", elapsed_ms(start)},
                     {"percent", last_percent}});
      next_tick += heartbeat;
      continue;
    }
    if (st == LineReader::Status::Error) {
      logging::warn("sidecar",
                    "sidecar: stdout read error during backup drain \u2014 treating as EOF",
                    {{"error", reader.last_error().message()}});
      break;
    }
    if (st == LineReader::Status::Eof) break;

    // A line that is not valid UTF-8 is read with replacement characters rather than
    // ending the stream: one bad line must not end a backup that is still running.
    sidecar::strip_line_end(raw);
    const std::string lossy = platform::utf8_lossy(raw);
    const std::string line(platform::trim_ascii(lossy));
    if (line.empty()) continue;
    auto parsed = platform::parse_json_strict(line);
    if (!parsed) {
      logging::debug(
          "sidecar", "sidecar: dropped non-JSON stdout line during backup drain",
          {{"error", parsed.error().message}, {"line", sidecar::sanitize_sidecar_line(line)}});
      continue;
    }
    const Json& v = *parsed;
    if (v.is_object()) {
      auto ok = v.find("ok");
      if (ok != v.end() && ok->is_boolean()) {
        if (!ok->get<bool>()) {
          std::string code = codes::kUnknown, detail;
          if (auto e = v.find("error"); e != v.end() && e->is_string())
            code = e->get<std::string>();
          if (auto d = v.find("detail"); d != v.end() && d->is_string())
            detail = d->get<std::string>();
          return DeviceError::reported(std::move(code), std::move(detail));
        }
        continue;
      }
    }
    auto ev = BackupEvent::from_json(v);
    if (!ev) continue;
    logging::debug("sidecar", "", {{"event_type", ev->type_name()}, {"event", ev->diagnostic()}});
    switch (ev->kind) {
      case BackupEvent::Kind::Started:
        started_udid = ev->udid;
        mode.set(ev->mode);
        emit_progress(progress_json(BackupPhase::InProgress, 0, ev->mode));
        break;
      case BackupEvent::Kind::Progress:
        last_percent = ev->percent;
        emit_progress(progress_json(BackupPhase::InProgress, ev->percent, mode.get()));
        break;
      case BackupEvent::Kind::Complete:
        complete = std::make_pair(ev->backup_path, ev->duration_sec);
        emit_progress(progress_json(BackupPhase::Complete, 100, mode.get()));
        break;
      case BackupEvent::Kind::Cancelled:
        saw_cancelled = true;
        emit_progress(progress_json(BackupPhase::Cancelled, 0, mode.get()));
        break;
    }
  }
  if (saw_cancelled) return DeviceError::cancelled();
  if (!started_udid) return DeviceError::exited(-1, "no started event");
  if (!complete) return DeviceError::exited(-1, "no complete event");
  return BackupOutcome{*started_udid, complete->first, complete->second};
}

void reap_backup_child(std::unique_ptr<platform::Child> child, const std::string& udid,
                       bool kill_first, std::chrono::milliseconds timeout) {
  if (!child) return;
  if (kill_first) {
    if (auto ec = child->kill_and_reap()) {
      logging::debug(kTarget, "backup child kill failed (likely already-exited)",
                     {{"error", ec.message()}, {"udid", udid}});
    }
  }
  const auto w = child->wait(timeout);
  if (w.outcome == platform::WaitOutcome::Failed) {
    logging::warn(kTarget, "backup child reap (wait) failed \u2014 possible zombie process",
                  {{"error", w.error.message()}, {"udid", udid}});
  } else if (w.outcome == platform::WaitOutcome::TimedOut) {
    logging::warn(
        kTarget, "backup sidecar did not exit after its output ended \u2014 killing it",
        {{"udid", udid}, {"timeout_secs", static_cast<std::int64_t>(timeout.count() / 1000)}});
    if (auto ec = child->kill_and_reap()) {
      logging::warn(kTarget, "backup sidecar kill after reap timeout failed",
                    {{"error", ec.message()}, {"udid", udid}});
    }
  }
  // Dropping a child that is still not reaped hands it to the background reaper.
}

std::uint64_t sum_directory_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      const auto st = fs::symlink_status(it->path(), sec);
      if (sec) continue;
      if (st.type() == fs::file_type::regular) {
        const auto size = fs::file_size(it->path(), sec);
        if (sec) continue;
        total = (std::numeric_limits<std::uint64_t>::max() - total < size)
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + size;
      } else if (st.type() == fs::file_type::directory) {
        stack.push_back(it->path());
      }
    }
  }
  return total;
}

void run_backup(const std::shared_ptr<detail::ManagerCore>& core, RunnerArgs args) {
  const auto& opts = core->opts;
  const auto start = std::chrono::steady_clock::now();
  logging::info("backup_timing", "Backup started", {{"udid", args.udid}, {"full", args.full}});
  core->emit(kEventBackupProgress, progress_json(BackupPhase::Starting, 0, std::nullopt));
  ModeCell mode;
  auto emit_progress = [&](const Json& j) { core->emit(kEventBackupProgress, j); };

  std::uint32_t attempt = 1;
  DrainResult outcome = DrainCancelled{};
  platform::UniqueFd output = std::move(args.first_output);
  for (;;) {
    if (attempt > 1) {
      auto spawned = sidecar::spawn_backup(args.udid, args.root, args.full);
      if (!spawned) {
        outcome = spawned.error();
        break;
      }
      std::unique_ptr<platform::Child> child = std::move(spawned).value();
      output = child->take_stdout();
      core->drain_stderr(child->take_stderr(), args.tail);
      std::lock_guard lock(core->backup_child_mu);
      core->backup_child = std::move(child);
    }

    outcome = drain_backup(std::move(output), emit_progress, mode, args.cancel, opts.heartbeat);
    const bool cancelled = std::holds_alternative<DrainCancelled>(outcome);

    std::unique_ptr<platform::Child> child;
    {
      std::lock_guard lock(core->backup_child_mu);
      child = std::move(core->backup_child);
    }
    if (child) reap_backup_child(std::move(child), args.udid, cancelled, opts.reap_timeout);

    const auto* err = std::get_if<DeviceError>(&outcome);
    if (cancelled || attempt >= opts.max_attempts || err == nullptr || !sidecar::is_transient(*err))
      break;

    logging::warn("backup_timing",
                  "backup link dropped \u2014 respawning sidecar (incremental resume)",
                  {{"udid", args.udid},
                   {"error_code", err->code()},
                   {"detail", sidecar::sanitize_sidecar_line(err->detail())},
                   {"attempt", attempt},
                   {"max_attempts", opts.max_attempts},
                   {"retry_delay_ms", static_cast<std::int64_t>(opts.respawn_delay.count())}});
    core->emit(kEventBackupReconnecting,
               BackupReconnectingEvent{attempt + 1, opts.max_attempts, err->code()}.to_json());
    if (!args.cancel.sleep_for(opts.respawn_delay)) {
      outcome = DrainCancelled{};
      break;
    }
    ++attempt;
  }

  // Partial folder: after a cancellation or a full disk, unless it held an earlier backup.
  const auto* err = std::get_if<DeviceError>(&outcome);
  const bool cancelled = std::holds_alternative<DrainCancelled>(outcome);
  if (cancelled || (err != nullptr && (err->is_reported(codes::kDiskFull) ||
                                       err->is_reported(codes::kDeviceStorageFull)))) {
    const fs::path phone_dir = fs::path(args.root) / args.udid;
    if (args.existed_before) {
      logging::info(kTarget,
                    "preserved existing backup directory after cancel/out-of-space (pre-existing "
                    "incremental state, not "
                    "partial work)",
                    {{"path", logging::display(phone_dir)}});
    } else {
      std::error_code ec;
      const auto removed = fs::remove_all(phone_dir, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        logging::warn(kTarget, "failed to discard partial backup directory after cancel",
                      {{"path", logging::display(phone_dir)}, {"error", ec.message()}});
      } else if (!ec && removed > 0) {
        logging::info(kTarget, "discarded partial backup directory after cancel/out-of-space",
                      {{"path", logging::display(phone_dir)}});
      }
    }
  }

  {
    std::lock_guard lock(core->backup_cancel_mu);
    core->backup_cancel.reset();
  }
  const std::int64_t duration_ms = elapsed_ms(start);

  if (cancelled) {
    logging::info("backup_timing", "Backup cancelled",
                  {{"udid", args.udid}, {"duration_ms", duration_ms}});
    core->emit(kEventBackupProgress, progress_json(BackupPhase::Cancelled, 0, std::nullopt));
  } else if (const auto* done = std::get_if<BackupOutcome>(&outcome)) {
    logging::info(kTarget, "backup complete", {{"udid", done->udid}});
    const std::uint64_t bytes = sum_directory_bytes(done->backup_path);
    logging::info("backup_timing", "Backup completed",
                  {{"udid", done->udid}, {"duration_ms", duration_ms}, {"bytes", bytes}});
    core->emit(kEventBackupComplete,
               BackupCompleteEvent{done->backup_path, done->duration_sec, done->udid}.to_json());
  } else if (err->kind() == DeviceError::Kind::Reported) {
    logging::warn(
        kTarget, "backup failed",
        {{"error", err->code()}, {"detail", sidecar::sanitize_sidecar_line(err->detail())}});
    logging::warn("backup_timing", "Backup failed",
                  {{"udid", args.udid},
                   {"duration_ms", duration_ms},
                   {"error_code", err->code()},
                   {"detail", sidecar::sanitize_sidecar_line(err->detail())}});
    core->emit(kEventBackupError,
               BackupErrorEvent{err->code(), err->detail(), is_retryable(err->code())}.to_json());
  } else if (err->kind() == DeviceError::Kind::Cancelled) {
    logging::info("backup_timing", "Backup cancelled",
                  {{"udid", args.udid}, {"duration_ms", duration_ms}});
    core->emit(kEventBackupError,
               BackupErrorEvent{codes::kCancelled, "Cancelled by user", false}.to_json());
  } else {
    const std::string text = err->fmt();
    logging::warn(kTarget, "backup runner failed", {{"error", text}});
    logging::warn("backup_timing", "Backup failed",
                  {{"udid", args.udid},
                   {"duration_ms", duration_ms},
                   {"error_code", codes::kInternalError},
                   {"detail", text}});
    std::string detail = text;
    const std::string tail = args.tail ? args.tail->read() : std::string();
    if (!tail.empty()) detail += "\n" + tail;
    core->emit(kEventBackupError, BackupErrorEvent{codes::kInternalError, detail, false}.to_json());
  }
}

}  // namespace qm::device
