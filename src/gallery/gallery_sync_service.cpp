#include "gallery/gallery_sync_service.h"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "gallery/gallery_image_compressor.h"
#include "gallery/gallery_photos_db.h"
#include "gallery/models.h"
#include "gallery/paths.h"
#include "logging/log.h"
#include "media/image_tasks.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/tasks.h"
#include "upload/sync_events.h"
#include "upload/throughput.h"

namespace qm::gallery {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSyncTarget = "gallery_diag";
constexpr std::uint32_t kNetworkLostThreshold = 1;

Result<void> check_cancel(const platform::CancellationToken& cancel, const char* point) {
  if (!cancel.is_cancelled()) return {};
  logging::info("src/gallery/gallery_sync_service", "Gallery sync: cancelled", {{"point", point}});
  return AppError::cancelled(point);
}

std::uint64_t file_length(const std::optional<std::string>& path) {
  if (!path) return 0;
  std::error_code ec;
  const auto n = fs::file_size(*path, ec);
  return ec ? 0 : n;
}

// Runs `jobs` on at most `workers` threads, each job started only while the run is not
// cancelled. Results are in job order; a job that threw gives none. When the run is
// cancelled, the jobs under way are aborted: the phase does not wait for them (their
// threads finish on their own, holding everything they use) and the answer is a
// cancellation. A thread the system refuses ends the phase with an error, once the
// threads already started have left their work.
template <class Out>
Result<std::vector<std::optional<Out>>> run_pool(std::vector<std::function<Out()>> jobs,
                                                 std::size_t workers,
                                                 const platform::CancellationToken& cancel) {
  struct State {
    std::vector<std::function<Out()>> jobs;
    std::vector<std::optional<Out>> results;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable_any cv;
    std::size_t finished_workers = 0;
  };
  auto st = std::make_shared<State>();
  st->jobs = std::move(jobs);
  st->results.resize(st->jobs.size());
  const std::size_t n = std::max<std::size_t>(1, std::min(workers, st->jobs.size()));
  auto threads = platform::start_threads(
      n,
      [st, cancel] {
        for (;;) {
          if (cancel.is_cancelled()) break;
          const std::size_t i = st->next.fetch_add(1);
          if (i >= st->jobs.size()) break;
          try {
            st->results[i] = st->jobs[i]();
          } catch (...) {
            // The photo is left as it was.
          }
        }
        std::lock_guard lock(st->mu);
        ++st->finished_workers;
        st->cv.notify_all();
      },
      [st] { st->next.store(st->jobs.size()); });
  if (!threads) {
    return AppError::internal("Gallery worker: cannot start a thread: " +
                              threads.error().message());
  }
  {
    std::unique_lock lock(st->mu);
    cancel.wait(lock, st->cv, [&] { return st->finished_workers == n; });
  }
  if (cancel.is_cancelled()) {
    for (auto& t : *threads) t.detach();
    return AppError::cancelled("gallery: tasks aborted");
  }
  threads->clear();  // joins them
  return std::move(st->results);
}

// The events of one phase's tasks. Once the phase is aborted none gets through, and
// `close` returns only when no emit is under way: nothing of an aborted phase reaches
// the window after its run has ended, where it would be taken for the next run's.
class PhaseEvents final : public platform::EventSink {
 public:
  explicit PhaseEvents(std::shared_ptr<platform::EventSink> inner) : inner_(std::move(inner)) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::shared_lock lock(mu_);
    if (open_) inner_->emit(event, payload);
  }
  void close() {
    std::unique_lock lock(mu_);
    open_ = false;
  }

 private:
  std::shared_ptr<platform::EventSink> inner_;
  std::shared_mutex mu_;
  bool open_ = true;
};

std::size_t hash_worker_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 4 : hw;
}

}  // namespace

struct GallerySyncService::Run {
  const GalleryRunRequest& req;
  std::vector<GalleryAssetDto> photos;
  std::unordered_set<std::string> retry_ids;
  bool retry_mode = false;
  std::uint64_t uploaded = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t refused = 0;  // files found to be links or the like once the run had begun
};

bool is_session_gone(const AppError& e) {
  return (e.kind() == error::Kind::Auth &&
          std::string_view(e.code()) == error::code::kAuthUserNotFound) ||
         (e.kind() == error::Kind::Auth && e.message().starts_with("ensure_valid_token: "));
}

bool is_permanent_batch_error(const AppError& e) {
  if (std::string_view(e.code()) == error::code::kAuthUserNotFound) return true;
  if (e.kind() != error::Kind::Network || !e.status()) return false;
  const auto s = *e.status();
  return s >= 400 && s <= 499 && s != 408 && s != 429;
}

std::vector<GalleryAssetDto> merge_retry_with_fresh(std::vector<GalleryAssetDto> retry,
                                                    std::vector<GalleryAssetDto> fresh) {
  std::unordered_set<std::string> ids;
  for (const auto& r : retry) ids.insert(r.asset_id);
  for (auto& f : fresh) {
    if (!ids.contains(f.asset_id)) retry.push_back(std::move(f));
  }
  return retry;
}

std::optional<fs::path> GallerySyncService::backup_cache_dir(const std::string& backup_path) {
  auto root = gallery_cache_dir();
  if (!root) return std::nullopt;
  return *root / fmt::format("{:016x}", logging::siphash13(backup_path));
}

Result<std::shared_ptr<GallerySyncService>> GallerySyncService::create(
    std::shared_ptr<platform::EventSink> events, std::shared_ptr<GalleryUploadService> client,
    const std::string& cache_db_path, const std::string& user_id,
    std::shared_ptr<platform::Clock> clock) {
  auto failed = QM_TRY(GalleryFailedMediaStore::open(cache_db_path, user_id));
  auto checkpoint = QM_TRY(GalleryCheckpointStore::open(cache_db_path));
  auto synced = QM_TRY(GallerySyncedStore::open(cache_db_path, user_id));
  return std::shared_ptr<GallerySyncService>(
      new GallerySyncService(std::move(events), std::move(client), std::move(failed),
                             std::move(checkpoint), std::move(synced), std::move(clock)));
}

void GallerySyncService::emit_progress(int phase, std::uint64_t done, std::uint64_t total,
                                       std::string text) const {
  events_->emit("gallery-progress", gallery_progress(static_cast<GallerySyncPhase>(phase), done,
                                                     total, std::move(text)));
}

Result<GalleryRunCounts> GallerySyncService::forward_sync(const GalleryRunRequest& req) {
  using P = GallerySyncPhase;
  // The library's snapshot copy (made when its log holds frames) serves this run's read
  // alone: it goes when the run ends, however it ends.
  struct DropSnapshots {
    ~DropSnapshots() { gallery_photos_db::drop_snapshots(); }
  } drop_snapshots;
  // Throughput is wall-clock rate, whatever clock paces the retries.
  auto emitter = upload::spawn_throughput_emitter(events_, client_->meter());
  const auto started = clock_->monotonic();
  const auto& cancel = req.cancel;
  QM_TRY(check_cancel(cancel, "gallery: start"));

  // The photo source is connected on the service; nothing here stops the run.
  if (auto connected = client_->is_gallery_connected(); connected && *connected) {
    logging::info(kSyncTarget,
                  "Gallery: server reports already connected \u2014 skipping connect signal");
  } else if (connected) {
    logging::info(kSyncTarget,
                  "Gallery: server reports not yet connected \u2014 sending connect signal");
    if (auto s = client_->signal_gallery_connected(); !s) {
      logging::warn(kSyncTarget,
                    "Gallery: connect signal failed (non-fatal \u2014 sync will continue)",
                    {{"error", s.error().fmt()}});
    }
  } else {
    logging::warn(
        kSyncTarget,
        "Gallery: data-sources/status check failed \u2014 attempting connect signal anyway",
        {{"error", connected.error().fmt()}});
    if (auto s = client_->signal_gallery_connected(); !s) {
      logging::warn(kSyncTarget,
                    "Gallery: connect signal failed after status-check failure (non-fatal)",
                    {{"error", s.error().fmt()}});
    }
  }
  QM_TRY(check_cancel(cancel, "gallery: after connect handshake"));
  emit_progress(static_cast<int>(P::ReadingLibrary), 0, 0, "Reading photos library");

  Run run{req, QM_TRY(gallery_parser::parse(req.backup_path, req.from, req.to))};
  const std::uint64_t parsed = run.photos.size();
  if (parsed == 0) {
    logging::warn(kSyncTarget,
                  "Gallery: parser returned 0 in-scope photos \u2014 empty library, or "
                  "Photos.sqlite missing / "
                  "unrecognized schema.",
                  {{"backup_path", logging::display(req.backup_path)}});
  }
  if (req.selection) {
    const std::size_t before = run.photos.size();
    std::erase_if(run.photos,
                  [&](const GalleryAssetDto& a) { return !req.selection->contains(a.asset_id); });
    const std::size_t dropped = before - run.photos.size();
    logging::info(kSyncTarget,
                  fmt::format("Gallery: selection filter applied ({} asset_ids in set, {} dropped)",
                              req.selection->size(), dropped),
                  {{"before_selection", before},
                   {"after_selection", run.photos.size()},
                   {"selection_dropped", dropped}});
  }

  // Photos left behind by an earlier run on this backup go first.
  std::vector<GalleryAssetDto> retry;
  std::vector<std::string> dropped_missing;
  if (auto rows = failed_store_.load_retryable(req.backup_path); rows && !rows->empty()) {
    run.retry_mode = true;
    logging::info(kSyncTarget,
                  "Gallery: entering retry mode (failed_media has rows for this backup)",
                  {{"parsed", parsed}, {"failed_media_count", rows->size()}});
    auto cache_root = gallery_cache_dir();
    // Each folder's real path is found once, not again for every row.
    platform::FilesInside backup_files{fs::path(req.backup_path)};
    std::optional<platform::FilesInside> cache_files;
    if (cache_root) cache_files.emplace(*cache_root);
    for (auto& row : *rows) {
      // The backup file, or a compressed copy in the cache; anything else under its name
      // is as good as missing.
      const bool copy = cache_root && platform::path_is_inside(*cache_root, row.file_path);
      const std::string root = copy ? cache_root->string() : req.backup_path;
      auto& inside = copy ? *cache_files : backup_files;
      if (!inside.regular_file(row.file_path)) {
        dropped_missing.push_back(row.asset_id);
        continue;
      }
      run.retry_ids.insert(row.asset_id);
      GalleryAssetDto a;
      a.asset_id = row.asset_id;
      a.filename = row.filename;
      a.taken_at = row.taken_at;
      a.latitude = row.latitude;
      a.longitude = row.longitude;
      a.sha256 = row.sha256;
      // Only a compressed copy is a JPEG for sure; an original keeps its own type.
      if (copy) a.mime = "image/jpeg";
      a.resolved_path = row.file_path;
      a.file_root = root;
      a.file_size = file_length(a.resolved_path);
      retry.push_back(std::move(a));
    }
    if (!dropped_missing.empty()) {
      if (auto r = failed_store_.remove_succeeded(dropped_missing); !r) {
        logging::warn(
            kSyncTarget,
            "Gallery: removing dropped (file-missing) failed_media rows failed (non-fatal)",
            {{"error", r.error().fmt()}, {"dropped", dropped_missing.size()}});
      }
    }
  }

  // What the user already uploaded, by library id: the local record, made to agree with
  // the service's list when that can be had.
  auto local = synced_store_.synced_asset_id_set();
  std::unordered_set<std::string> skip;
  if (local) {
    skip = std::move(local).value();
  } else {
    logging::warn(kSyncTarget,
                  "Gallery: reading synced asset_id set failed \u2014 skipping the pre-compression "
                  "skip (will "
                  "re-compress already-synced photos this run). Check cache-DB integrity.",
                  {{"error", local.error().fmt()}});
  }
  if (auto server = client_->get_sync_state()) {
    logging::info(kSyncTarget,
                  "Gallery: server sync-state fetched \u2014 union drives the pre-upload skip",
                  {{"server_synced", server->size()}, {"local_synced", skip.size()}});
    if (auto pruned = synced_store_.prune_to_server_set(*server); pruned) {
      std::erase_if(skip, [&](const std::string& id) { return !server->contains(id); });
    } else {
      logging::warn(
          kSyncTarget,
          "Gallery prune before pre-upload skip failed \u2014 stale local rows may over-skip",
          {{"error", pruned.error().fmt()}});
    }
    skip.insert(server->begin(), server->end());
  } else {
    logging::warn(kSyncTarget,
                  "Gallery: /gallery/sync-state fetch failed \u2014 pre-upload skip uses the local "
                  "set only (server "
                  "sha256 dedup still applies)",
                  {{"error", server.error().fmt()}});
  }
  std::uint64_t skipped_synced = 0;
  if (!skip.empty()) {
    skipped_synced = std::erase_if(
        run.photos, [&](const GalleryAssetDto& a) { return skip.contains(a.asset_id); });
    // A photo left for a retry that the service holds after all (its batch was stored
    // though its answer never arrived) is not sent again: its retry row and its
    // compressed copy go.
    std::vector<std::string> held;
    auto cache_root = gallery_cache_dir();
    std::erase_if(retry, [&](const GalleryAssetDto& a) {
      if (!skip.contains(a.asset_id)) return false;
      held.push_back(a.asset_id);
      run.retry_ids.erase(a.asset_id);
      if (cache_root && a.resolved_path) remove_cached_output(*a.resolved_path, *cache_root);
      return true;
    });
    skipped_synced += held.size();
    if (!held.empty()) {
      if (auto r = failed_store_.remove_succeeded(held); !r) {
        logging::warn(kSyncTarget,
                      "Gallery: clearing retry rows the service already holds failed (non-fatal)",
                      {{"error", r.error().fmt()}, {"count", held.size()}});
      }
    }
  }
  std::uint64_t unresolved = std::erase_if(
      run.photos, [](const GalleryAssetDto& a) { return !a.resolved_path.has_value(); });
  if (run.retry_mode) run.photos = merge_retry_with_fresh(std::move(retry), std::move(run.photos));
  const std::uint64_t to_upload = run.photos.size();
  logging::info(kSyncTarget, "Gallery: upload set computed",
                {{"parsed", parsed},
                 {"mode", run.retry_mode ? "retry" : "normal"},
                 {"skipped_already_synced", skipped_synced},
                 {"unresolved", unresolved},
                 {"retried_count", run.retry_ids.size()},
                 {"dropped_missing", dropped_missing.size()},
                 {"to_upload", to_upload}});
  QM_TRY(check_cancel(cancel, "gallery: before processing"));

  std::uint64_t sha_skipped = 0;
  if (to_upload > 0) {
    QM_TRY(process_images(run));
    QM_TRY(hash_assets(run));
    sha_skipped = apply_sha_dedup(run);
    unresolved += run.refused;
  }
  const std::uint64_t total = run.photos.size();
  if (total == 0) {
    logging::info(
        kSyncTarget,
        fmt::format(
            "Gallery: nothing to upload \u2014 funnel: {} parsed \u2192 {} asset_id-skipped, {} "
            "SHA-skipped, {} iCloud-only \u2192 0 to upload",
            parsed, skipped_synced, sha_skipped, unresolved),
        {{"parsed", parsed},
         {"mode", run.retry_mode ? "retry" : "normal"},
         {"skipped_already_synced", skipped_synced},
         {"sha_skipped", sha_skipped},
         {"unresolved", unresolved},
         {"retried_count", run.retry_ids.size()}});
    emit_progress(
        static_cast<int>(P::Complete), 0, 0,
        unresolved > 0
            ? fmt::format("No photos available locally. {} are in iCloud \u2014 disable iCloud "
                          "Photos to sync them.",
                          unresolved)
            : std::string("No photos to sync"));
    (void)checkpoint_store_.record_success(0);
    return GalleryRunCounts{0, parsed, unresolved, 0, run.duplicates};
  }

  QM_TRY(check_cancel(cancel, "gallery: before handshake"));
  QM_TRY(client_->send_handshake(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX))));
  QM_TRY(upload_all(run));

  if (auto r = checkpoint_store_.record_success(static_cast<std::int64_t>(run.uploaded)); !r) {
    logging::warn(kSyncTarget, "Gallery checkpoint write failed (non-fatal)",
                  {{"error", r.error().fmt()}});
  }
  const auto pending_r = failed_store_.pending_count();
  const std::uint64_t pending =
      pending_r ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, *pending_r)) : 0;
  emit_progress(static_cast<int>(P::Complete), run.uploaded, total,
                fmt::format("Gallery sync complete \u00b7 {} uploaded, {} pending retry",
                            run.uploaded, pending));
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_->monotonic() - started).count();
  logging::info("resync", "Gallery sync complete",
                {{"source", "gallery"},
                 {"photos_in_run", parsed},
                 {"photos_uploaded", run.uploaded},
                 {"photos_unresolved", unresolved},
                 {"photos_pending_retry", pending},
                 {"duration_secs", static_cast<std::int64_t>(secs)}});
  return GalleryRunCounts{run.uploaded, parsed, unresolved, pending, run.duplicates};
}

Result<void> GallerySyncService::process_images(Run& run) const {
  const std::uint64_t total = run.photos.size();
  emit_progress(static_cast<int>(GallerySyncPhase::ProcessingImages), 0, total,
                fmt::format("Compressing {} photos", total));
  auto options = std::make_shared<GalleryCompressOptions>();
  options->out_dir = backup_cache_dir(run.req.backup_path);
  options->enabled = run.req.image_processing_enabled;
  std::uint64_t skipped = 0;
  for (const auto& a : run.photos) skipped += run.retry_ids.contains(a.asset_id);
  emit_progress(static_cast<int>(GallerySyncPhase::ProcessingImages), skipped, total,
                fmt::format("Compressing photos \u00b7 {}/{}", skipped, total));

  auto finished = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto events = std::make_shared<PhaseEvents>(events_);
  std::vector<std::function<CompressTaskOutput()>> jobs;
  for (std::size_t i = 0; i < run.photos.size(); ++i) {
    const auto& a = run.photos[i];
    // A retry row keeps the file recorded when it failed.
    if (run.retry_ids.contains(a.asset_id) || !a.resolved_path) continue;
    CompressTaskInput in{*a.resolved_path, a.file_root, a.filename, i, !a.latitude.has_value()};
    jobs.push_back([in, options, finished, skipped, total, events] {
      return run_compress_task(in, *options, *finished, skipped, total, *events);
    });
  }
  auto results =
      run_pool<CompressTaskOutput>(std::move(jobs), media::image_worker_count(), run.req.cancel);
  if (!results && results.error().kind() == error::Kind::Cancelled) {
    events->close();
    logging::info(kSyncTarget, "process_gallery_images: cancelled \u2014 stopping new dispatch",
                  {{"total", total}});
    return AppError::cancelled("gallery: cancelled mid image-processing");
  }
  if (!results) return std::move(results).error();
  for (auto& r : *results) {
    if (!r) {
      logging::warn(kSyncTarget,
                    "Gallery image task join failed (panic or abort) \u2014 skipping writeback");
      continue;
    }
    GalleryAssetDto& a = run.photos[r->index];
    if (r->gps) {
      a.latitude = r->gps->first;
      a.longitude = r->gps->second;
    }
    if (r->result) {
      if (r->result->converted && options->out_dir) a.file_root = options->out_dir->string();
      a.resolved_path = r->result->path;
      a.file_size = r->result->size;
      if (r->result->mime) a.mime = r->result->mime;
    } else {
      logging::warn(
          kSyncTarget, "Gallery image compression failed \u2014 uploading original",
          {{"asset_id", a.asset_id}, {"filename", a.filename}, {"error", r->result.error().fmt()}});
      if (a.file_size == 0) a.file_size = file_length(a.resolved_path);
    }
  }
  return {};
}

Result<void> GallerySyncService::hash_assets(Run& run) const {
  struct Digest {
    std::size_t index = 0;
    Result<std::string> hex = AppError::internal("not run");
    bool refused = false;  // not a regular file of its folder
  };
  std::vector<std::function<Digest()>> jobs;
  for (std::size_t i = 0; i < run.photos.size(); ++i) {
    const auto& a = run.photos[i];
    if (a.sha256 || !a.resolved_path) continue;
    jobs.push_back([i, path = *a.resolved_path, root = a.file_root]() -> Digest {
      auto file = platform::FileInside::open(root, path);
      if (!file) {
        return {i, AppError::io_ctx("SHA-256 open", file.error()),
                file.error() != std::errc::no_such_file_or_directory};
      }
      auto hex = platform::sha256_file_hex(file->held_path());
      if (!hex) return {i, AppError::io_ctx("SHA-256 read", hex.error())};
      return {i, std::move(hex).value()};
    });
  }
  auto results = run_pool<Digest>(std::move(jobs), hash_worker_count(), run.req.cancel);
  if (!results && results.error().kind() == error::Kind::Cancelled) {
    logging::info(kSyncTarget, "hash_assets_sha256: cancelled \u2014 stopping new dispatch",
                  {{"total", run.photos.size()}});
    return AppError::cancelled("gallery: cancelled mid SHA hashing");
  }
  if (!results) return std::move(results).error();
  for (auto& r : *results) {
    if (!r) {
      logging::warn(kSyncTarget, "Gallery SHA task join failed (panic or abort) \u2014 skipping");
      continue;
    }
    GalleryAssetDto& a = run.photos[r->index];
    if (r->hex) {
      a.sha256 = std::move(r->hex).value();
    } else if (r->refused) {
      // Swapped for a link or the like since it was found: not on the device after all.
      logging::warn(kSyncTarget,
                    "Gallery file refused: not a regular file of its folder; counted as not on "
                    "the device",
                    {{"asset_id", a.asset_id}, {"filename", a.filename}});
      a.resolved_path.reset();
      ++run.refused;
    } else {
      logging::warn(
          kSyncTarget, "Gallery SHA hash failed \u2014 upload will proceed without dedup signal",
          {{"asset_id", a.asset_id}, {"filename", a.filename}, {"error", r->hex.error().fmt()}});
    }
  }
  std::erase_if(run.photos, [](const GalleryAssetDto& a) { return !a.resolved_path; });
  std::unordered_set<std::string> unique;
  std::uint64_t with_sha = 0;
  for (const auto& a : run.photos) {
    if (!a.sha256) continue;
    ++with_sha;
    unique.insert(*a.sha256);
  }
  run.duplicates = with_sha - unique.size();
  if (run.duplicates > 0) {
    logging::info(kSyncTarget, "Gallery: in-run SHA duplicates detected",
                  {{"photos_duplicate_content", run.duplicates},
                   {"unique_shas", unique.size()},
                   {"total_with_sha", with_sha}});
  }
  if (const std::uint64_t no_sha = run.photos.size() - with_sha; no_sha > 0) {
    logging::warn(
        kSyncTarget,
        fmt::format(
            "Gallery: {} photos have no SHA after hashing \u2014 they'll upload but won't be "
            "dedup-skipped next sync (re-upload risk). See earlier SHA-hash warnings.",
            no_sha),
        {{"no_sha", no_sha}, {"total", run.photos.size()}});
  }
  return {};
}

std::uint64_t GallerySyncService::apply_sha_dedup(Run& run) const {
  auto known = synced_store_.synced_sha_set();
  std::unordered_set<std::string> shas;
  if (known) {
    shas = std::move(known).value();
  } else {
    logging::error(kSyncTarget,
                   "Gallery: reading synced SHA set FAILED \u2014 dedup disabled this run, every "
                   "photo will re-upload. "
                   "Check cache-DB integrity.",
                   {{"error", known.error().fmt()}});
  }
  logging::info(kSyncTarget, "Gallery: loaded previously-synced SHA set for this user",
                {{"synced_sha_count", shas.size()}});
  if (shas.empty()) return 0;
  std::vector<GallerySyncedRecord> again;
  std::vector<std::string> ids;
  std::erase_if(run.photos, [&](const GalleryAssetDto& a) {
    if (!a.sha256 || !shas.contains(*a.sha256)) return false;
    again.push_back({*a.sha256, a.asset_id});
    ids.push_back(a.asset_id);
    return true;
  });
  if (!again.empty()) {
    if (auto r = synced_store_.record_uploaded(again); !r) {
      logging::warn(kSyncTarget, "Gallery: pre-record of SHA-skipped asset_ids failed (non-fatal)",
                    {{"error", r.error().fmt()}, {"count", again.size()}});
    }
    if (run.retry_mode) {
      if (auto r = failed_store_.remove_succeeded(ids); !r) {
        logging::warn(kSyncTarget, "Gallery: clearing SHA-skipped retry rows failed (non-fatal)",
                      {{"error", r.error().fmt()}, {"count", ids.size()}});
      }
    }
    logging::info(kSyncTarget, "Gallery: SHA dedup filter dropped already-on-server photos",
                  {{"sha_skipped", again.size()}, {"remaining", run.photos.size()}});
  }
  return again.size();
}

Result<UploadResponse> GallerySyncService::upload_batch_with_retries(
    const std::vector<GalleryAssetDto>& batch, std::uint32_t upload_count, std::uint32_t total,
    bool is_final, const platform::CancellationToken& cancel) const {
  for (std::uint32_t attempt = 0;; ++attempt) {
    QM_TRY(check_cancel(cancel, "gallery: before batch attempt"));
    auto r = client_->upload_batch(batch, upload_count, total, is_final);
    if (r || attempt + 1 >= kGalleryMaxAttempts) return r;
    if (is_permanent_batch_error(r.error()) || is_session_gone(r.error())) {
      logging::warn(
          kSyncTarget,
          "Gallery batch: permanent error \u2014 not retrying (batch goes to the retry queue)",
          {{"attempt", attempt + 1}, {"error", r.error().fmt()}});
      return r;
    }
    logging::warn(kSyncTarget, "Gallery batch: attempt failed; retrying",
                  {{"attempt", attempt + 1},
                   {"max_attempts", kGalleryMaxAttempts},
                   {"retry_delay_secs", static_cast<std::int64_t>(kGalleryRetryDelay.count())},
                   {"error", r.error().fmt()}});
    if (!clock_->sleep_for(kGalleryRetryDelay, cancel))
      return AppError::cancelled("gallery batch retry sleep");
  }
}

Result<void> GallerySyncService::upload_all(Run& run) const {
  using P = GallerySyncPhase;
  const auto& photos = run.photos;
  const std::uint64_t total = photos.size();
  const std::uint64_t total_batches = (total + kGalleryBatchSize - 1) / kGalleryBatchSize;
  const auto cache_root = gallery_cache_dir();
  emit_progress(static_cast<int>(P::UploadingBatches), 0, total,
                fmt::format("Uploading {} photos", total));
  std::vector<GalleryAssetDto> failed;
  std::uint32_t consecutive = 0;
  auto give_up_from = [&](std::size_t start, const AppError& e) {
    failed.insert(failed.end(), photos.begin() + static_cast<std::ptrdiff_t>(start), photos.end());
    persist_failures(failed, e, run.req.backup_path);
  };
  for (std::uint64_t b = 0; b < total_batches; ++b) {
    const std::size_t start = b * kGalleryBatchSize;
    const std::size_t end = std::min<std::size_t>(start + kGalleryBatchSize, photos.size());
    if (run.req.cancel.is_cancelled()) {
      auto e = AppError::cancelled("gallery: between batches");
      give_up_from(start, e);
      return e;
    }
    const std::vector<GalleryAssetDto> batch(photos.begin() + static_cast<std::ptrdiff_t>(start),
                                             photos.begin() + static_cast<std::ptrdiff_t>(end));
    const bool is_final = b + 1 == total_batches;
    const std::uint64_t upload_count = std::min<std::uint64_t>(total, run.uploaded + batch.size());
    double mb = 0;
    for (const auto& a : batch) mb += static_cast<double>(a.file_size) / 1048576.0;
    logging::info(kSyncTarget,
                  fmt::format("Gallery batch {}/{} \u2192 server: {} photos, {:.2f} MB", b + 1,
                              total_batches, batch.size(), mb),
                  {{"batch_index", b + 1},
                   {"total_batches", total_batches},
                   {"batch_size", batch.size()},
                   {"batch_mb", mb},
                   {"is_final", is_final}});
    auto r = upload_batch_with_retries(
        batch, static_cast<std::uint32_t>(upload_count),
        static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)), is_final,
        run.req.cancel);
    if (r) {
      consecutive = 0;
      run.uploaded += batch.size();
      upload::tally_media(tally_, batch.size());
      std::vector<GallerySyncedRecord> records;
      std::vector<std::string> ids;
      for (const auto& a : batch) {
        if (a.sha256) records.push_back({*a.sha256, a.asset_id});
        ids.push_back(a.asset_id);
      }
      if (!records.empty()) {
        if (auto w = synced_store_.record_uploaded(records); !w) {
          logging::warn(kSyncTarget, "Gallery: synced_store.record_uploaded failed (non-fatal)",
                        {{"error", w.error().fmt()}, {"count", records.size()}});
        }
      }
      if (cache_root) {
        for (const auto& a : batch) {
          if (a.resolved_path) remove_cached_output(*a.resolved_path, *cache_root);
        }
      }
      if (auto w = failed_store_.remove_succeeded(ids); !w) {
        logging::warn(kSyncTarget,
                      "Gallery: remove_succeeded after batch upload failed (non-fatal)",
                      {{"error", w.error().fmt()}, {"batch_size", batch.size()}});
      }
      platform::Json ev;
      ev["totalAssets"] = static_cast<std::uint32_t>(total);
      ev["uploadedAssets"] = static_cast<std::uint32_t>(run.uploaded);
      ev["lastBatchAssetIds"] = ids;
      events_->emit("gallery-item-batch", ev);
      emit_progress(static_cast<int>(P::UploadingBatches), run.uploaded, total,
                    fmt::format("Uploaded {}/{} photos", run.uploaded, total));
      continue;
    }
    const AppError& e = r.error();
    if (e.kind() == error::Kind::Cancelled) {
      give_up_from(start, e);
      return e;
    }
    if (e.is_transport_error()) {
      ++consecutive;
      logging::warn(kSyncTarget, "Gallery batch: transport failure recorded",
                    {{"batch_index", b + 1},
                     {"consecutive", consecutive},
                     {"threshold", kNetworkLostThreshold},
                     {"error", e.fmt()}});
      if (consecutive >= kNetworkLostThreshold) {
        give_up_from(start, e);
        events_->emit(
            upload::kNetworkLost,
            upload::NetworkLostEvent{"gallery", consecutive, kNetworkLostThreshold}.to_json());
        logging::error(kSyncTarget, "Gallery: aborting run \u2014 network appears lost",
                       {{"consecutive", consecutive}, {"threshold", kNetworkLostThreshold}});
        return AppError::network(
            error::code::kNetLost,
            fmt::format("Network lost: {} consecutive transport failures (last error: {})",
                        consecutive, e.fmt()));
      }
      continue;
    }
    // Without a session every later batch would fail the same way: the rest waits for
    // the next run, and the run reports why.
    if (is_session_gone(e)) {
      give_up_from(start, e);
      return e;
    }
    consecutive = 0;
    logging::warn(kSyncTarget, "Gallery batch exhausted retries \u2014 persisting to failed store",
                  {{"batch_index", b}, {"batch_size", batch.size()}, {"error", e.fmt()}});
    failed.insert(failed.end(), batch.begin(), batch.end());
  }
  if (!failed.empty()) {
    emit_progress(static_cast<int>(P::RetryingFailed), 0, failed.size(),
                  fmt::format("Saved {} photos for retry on next sync", failed.size()));
    persist_failures(failed, AppError::other("Gallery batch upload exhausted retries"),
                     run.req.backup_path);
  }
  return {};
}

void GallerySyncService::persist_failures(const std::vector<GalleryAssetDto>& photos,
                                          const AppError& error,
                                          const std::string& backup_path) const {
  std::vector<GalleryFailedMediaItem> rows;
  for (const auto& a : photos) {
    if (!a.resolved_path) continue;
    rows.push_back(GalleryFailedMediaItem{a.asset_id, backup_path, *a.resolved_path, a.filename,
                                          a.taken_at, 0, error.fmt(), a.sha256, a.latitude,
                                          a.longitude});
  }
  // All rows in one transaction; when that fails, row by row so one bad row costs only
  // itself.
  if (failed_store_.save_failed_all(rows)) return;
  for (const auto& row : rows) {
    if (auto r = failed_store_.save_failed(row); !r) {
      logging::warn(kSyncTarget, "Gallery failed-store write failed",
                    {{"asset_id", row.asset_id}, {"error", r.error().fmt()}});
    }
  }
}

}  // namespace qm::gallery
