#pragma once
// The photo source of a sync run: reads the backup's still photos, leaves out what the
// user already uploaded (by library id, then by content), compresses and fingerprints
// the rest, announces the run and uploads it in batches of 10 with up to 4 attempts 20 s
// apart. Photos left behind go to the retry queue, which the next run sends first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_checkpoint_store.h"
#include "gallery/gallery_failed_store.h"
#include "gallery/gallery_parser.h"
#include "gallery/gallery_run_service.h"
#include "gallery/gallery_synced_store.h"
#include "gallery/gallery_upload_service.h"
#include "platform/cancel.h"
#include "platform/clock.h"
#include "platform/event_sink.h"
#include "platform/time.h"

namespace qm::gallery {

inline constexpr std::size_t kGalleryBatchSize = 10;
inline constexpr std::uint32_t kGalleryMaxAttempts = 4;
inline constexpr std::chrono::seconds kGalleryRetryDelay{20};

struct GalleryRunRequest {
  std::string backup_path;
  // Absent: every photo; present: only these asset ids (empty: none).
  std::optional<std::unordered_set<std::string>> selection;
  // Naive UTC bounds of the capture time, both inclusive.
  std::optional<platform::LocalTime> from;
  std::optional<platform::LocalTime> to;
  platform::CancellationToken cancel;
  bool image_processing_enabled = true;
};

class GallerySyncService {
 public:
  // Opens the user's three stores.
  static Result<std::shared_ptr<GallerySyncService>> create(
      std::shared_ptr<platform::EventSink> events, std::shared_ptr<GalleryUploadService> client,
      const std::string& cache_db_path, const std::string& user_id,
      std::shared_ptr<platform::Clock> clock = platform::system_clock());

  Result<GalleryRunCounts> forward_sync(const GalleryRunRequest& run);
  // Where the run counts the photos the service stored.
  void set_tally(std::shared_ptr<upload::RunTally> t) { tally_ = std::move(t); }

  // The compressed copies of one backup's photos: a folder of their own inside the
  // gallery cache, so two phones' files of one name never share a copy.
  static std::optional<std::filesystem::path> backup_cache_dir(const std::string& backup_path);

 private:
  GallerySyncService(std::shared_ptr<platform::EventSink> events,
                     std::shared_ptr<GalleryUploadService> client, GalleryFailedMediaStore failed,
                     GalleryCheckpointStore checkpoint, GallerySyncedStore synced,
                     std::shared_ptr<platform::Clock> clock)
      : events_(std::move(events)),
        client_(std::move(client)),
        failed_store_(std::move(failed)),
        checkpoint_store_(std::move(checkpoint)),
        synced_store_(std::move(synced)),
        clock_(std::move(clock)) {}

  struct Run;
  void emit_progress(int phase, std::uint64_t done, std::uint64_t total, std::string text) const;
  Result<void> process_images(Run& run) const;
  Result<void> hash_assets(Run& run) const;
  std::uint64_t apply_sha_dedup(Run& run) const;
  Result<void> upload_all(Run& run) const;
  Result<UploadResponse> upload_batch_with_retries(const std::vector<GalleryAssetDto>& batch,
                                                   std::uint32_t upload_count, std::uint32_t total,
                                                   bool is_final,
                                                   const platform::CancellationToken& cancel) const;
  void persist_failures(const std::vector<GalleryAssetDto>& photos, const AppError& error,
                        const std::string& backup_path) const;

  std::shared_ptr<platform::EventSink> events_;
  std::shared_ptr<GalleryUploadService> client_;
  GalleryFailedMediaStore failed_store_;
  GalleryCheckpointStore checkpoint_store_;
  GallerySyncedStore synced_store_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<upload::RunTally> tally_;
};

// The retry records first, then the fresh photos not among them.
std::vector<GalleryAssetDto> merge_retry_with_fresh(std::vector<GalleryAssetDto> retry,
                                                    std::vector<GalleryAssetDto> fresh);

// A batch error that no repeat can mend: the account is gone, or the service refused
// the request itself (4xx other than 408 and 429).
bool is_permanent_batch_error(const AppError& e);
// The session cannot be used any more: a deleted account, or no token to be had.
bool is_session_gone(const AppError& e);

}  // namespace qm::gallery
