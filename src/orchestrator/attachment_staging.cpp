#include "orchestrator/attachment_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "db/cache_db.h"
#include "logging/log.h"
#include "orchestrator/guid_ledger_filter.h"
#include "parse/attachments.h"
#include "parse/transformer.h"
#include "platform/folders.h"
#include "upload/failed_store.h"
#include "whatsapp/wa_failed_store.h"
#include "whatsapp/wa_media.h"

namespace qm::orchestrator {

namespace fs = std::filesystem;

std::optional<fs::path> attachments_staging_dir() {
  auto base = platform::private_temp_dir();
  if (!base) return std::nullopt;
  return *base / kStagingFolderName;
}

Result<std::vector<parse::AttachmentDto>> stage_im_attachments(
    std::vector<parse::AttachmentDto> attachments, const std::string& root,
    const platform::CancellationToken& cancel) {
  const bool any_file =
      std::any_of(attachments.begin(), attachments.end(),
                  [](const parse::AttachmentDto& a) { return a.source_path.has_value(); });
  if (!any_file) return attachments;
  auto dir = attachments_staging_dir();
  if (!dir) {
    return AppError::io(error::code::kIoUnspecified,
                        "Cannot create attachment output dir: no private temporary folder");
  }
  const auto started = std::chrono::steady_clock::now();
  Result<void> copied = [&]() -> Result<void> {
    try {
      return parse::materialize_attachments(attachments, *dir, cancel, root);
    } catch (const std::exception& e) {
      return AppError::internal(std::string("iMessage attachment staging task: ") + e.what());
    } catch (...) {
      return AppError::internal("iMessage attachment staging task: unknown failure");
    }
  }();
  logging::info("orchestrator::sync_all", "[PERF] iMessage attachment staging",
                {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count()},
                 {"ok", copied.has_value()}});
  if (!copied) return std::move(copied).error();
  return attachments;
}

std::map<std::string, std::uint64_t> backup_photo_counts(const parse::ParseResult& r,
                                                         const upload::GuidLedger* ledger,
                                                         const upload::LedgerRows* user_rows) {
  if (ledger == nullptr) return {};
  if (user_rows != nullptr) {
    if (std::none_of(user_rows->begin(), user_rows->end(), [](const auto& row) {
          return row.second.source == kSourceMac &&
                 row.second.attachments_resolved < row.second.attachments_total;
        }))
      return {};
  } else if (auto incomplete = ledger->incomplete_mac(); incomplete && incomplete->empty()) {
    return {};
  }
  std::set<std::int64_t> allowed;
  for (const auto& a : r.attachments)
    if (parse::is_allowed_imessage_attachment(a.mime_type, a.filename)) allowed.insert(a.rowid);
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : r.messages) {
    if (!m.guid) continue;
    std::uint64_t n = 0;
    for (std::int64_t id : m.attachment_ids)
      if (allowed.count(id)) ++n;
    out[*m.guid] = n;
  }
  return out;
}

std::uint64_t pending_retry_count(const std::string& user_id) {
  auto path = db::cache_db_path();
  if (!path) return 0;
  auto store = upload::FailedAttachmentStore::open(*path);
  if (!store) return 0;
  auto n = store->scoped(user_id).count_pending_or_failed();
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

void cleanup_attachments_dir() {
  // A count that cannot be read may hide retry rows that need these files: kept.
  auto queued = [&]() -> Result<std::int64_t> {
    auto path = QM_TRY(db::cache_db_path());
    auto store = QM_TRY(upload::FailedAttachmentStore::open(path));
    return store.count_pending_or_failed_all_accounts();
  }();
  if (!queued) {
    logging::warn("resync", "temp attachments kept — the retry queue could not be counted",
                  {{"error", queued.error().fmt()}});
    return;
  }
  if (*queued > 0) {
    logging::info("resync",
                  "temp attachments kept — media still queued for retry (next run re-sends it)",
                  {{"queued", *queued}});
    return;
  }
  auto dir = attachments_staging_dir();
  if (!dir) return;
  std::error_code ec;
  if (!fs::exists(*dir, ec)) return;
  fs::remove_all(*dir, ec);
  if (ec)
    logging::warn("orchestrator::sync_all", "temp attachments cleanup failed: " + ec.message());
}

namespace {

// Removes every entry of `dir` but the files `named` lists (and the folders that hold
// them), then the folder once empty; nothing when the list could not be read.
void sweep_leftovers(const std::optional<fs::path>& dir,
                     const Result<std::vector<std::string>>& named) {
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return;
  if (!named) {
    logging::warn("resync", "staging sweep skipped — retry rows unreadable",
                  {{"error", named.error().fmt()}});
    return;
  }
  std::vector<fs::path> keep;
  for (const auto& p : *named) keep.push_back(fs::path(p).lexically_normal());
  const auto kept = [&](const fs::path& entry) {
    const fs::path e = entry.lexically_normal();
    for (const auto& k : keep)
      if (std::mismatch(e.begin(), e.end(), k.begin(), k.end()).first == e.end()) return true;
    return false;
  };
  std::uint64_t removed = 0;
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    if (kept(entry.path())) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    if (rm) {
      logging::warn("resync", "staging sweep: cannot remove a leftover: " + rm.message());
      continue;
    }
    ++removed;
  }
  if (fs::is_empty(*dir, ec)) fs::remove(*dir, ec);
  if (removed > 0)
    logging::info("resync", "staging sweep: removed what an unfinished run left",
                  {{"removed", removed}});
}

}  // namespace

namespace {

std::mutex& staging_mutex() {
  static std::mutex m;
  return m;
}

// The lock file beside the staging folders, open (-1, logged, when it cannot be).
int open_staging_lock() {
  auto base = platform::private_temp_dir();
  if (!base) return -1;
  const fs::path path = *base / "staging.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    logging::warn("resync", "staging lock unavailable",
                  {{"error", std::error_code(errno, std::generic_category()).message()}});
  return fd;
}

}  // namespace

StagingHold::StagingHold(StagingHold&& o) noexcept
    : lock_(std::move(o.lock_)), fd_(std::exchange(o.fd_, -1)) {}

StagingHold::~StagingHold() {
  if (fd_ >= 0) ::close(fd_);
}

StagingHold hold_staging() {
  std::unique_lock<std::mutex> lock(staging_mutex());
  const int fd = open_staging_lock();
  // Shared: runs of several programs may stage side by side; only a sweep is exclusive.
  if (fd >= 0 && ::flock(fd, LOCK_SH) != 0)
    logging::warn("resync", "staging lock not taken",
                  {{"error", std::error_code(errno, std::generic_category()).message()}});
  return StagingHold(std::move(lock), fd);
}

void sweep_staging_leftovers_unless_syncing() {
  std::unique_lock<std::mutex> lock(staging_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return;
  const int fd = open_staging_lock();
  if (fd < 0) return;
  // A run of another program stages now: what lies there may be its own.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) sweep_staging_leftovers();
  ::close(fd);
}

void sweep_staging_leftovers() {
  auto path = db::cache_db_path();
  if (!path) {
    logging::warn("resync", "staging sweep skipped — no cache database",
                  {{"error", path.error().fmt()}});
    return;
  }
  auto im = upload::FailedAttachmentStore::open(*path);
  sweep_leftovers(attachments_staging_dir(),
                  im ? im->file_paths() : Result<std::vector<std::string>>(im.error()));
  auto wa = whatsapp::WaFailedMediaStore::open(*path);
  sweep_leftovers(
      whatsapp::wa_parser::wa_media_staging_dir(),
      wa ? wa->file_paths_all_accounts() : Result<std::vector<std::string>>(wa.error()));
}

}  // namespace qm::orchestrator
