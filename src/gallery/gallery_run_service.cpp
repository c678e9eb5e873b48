#include "gallery/gallery_run_service.h"

#include "gallery/gallery_sync_service.h"
#include "upload/token_source.h"

namespace qm::gallery {

namespace {

// The driver's bounds carry their offset; the photo reader compares UTC wall-clock
// times, so each bound becomes its instant in UTC (the offset applied, never dropped).
std::optional<platform::LocalTime> utc_naive(const std::optional<platform::OffsetDateTime>& t) {
  if (!t) return std::nullopt;
  return platform::LocalTime{t->utc.time_since_epoch()};
}

class GalleryRun final : public GalleryRunService {
 public:
  explicit GalleryRun(std::shared_ptr<GallerySyncService> service) : service_(std::move(service)) {}
  Result<GalleryRunCounts> forward_sync(const std::string& backup_path,
                                        const AssetFilter& asset_ids,
                                        const platform::CancellationToken& cancel,
                                        std::optional<platform::OffsetDateTime> from,
                                        std::optional<platform::OffsetDateTime> to,
                                        bool image_processing) override {
    GalleryRunRequest req;
    req.backup_path = backup_path;
    req.selection = asset_ids;
    req.from = utc_naive(from);
    req.to = utc_naive(to);
    req.cancel = cancel;
    req.image_processing_enabled = image_processing;
    return service_->forward_sync(req);
  }

 private:
  std::shared_ptr<GallerySyncService> service_;
};

}  // namespace

Result<std::unique_ptr<GalleryRunService>> make_gallery_run_service(const GalleryRunDeps& deps) {
  // The token source is held to the run's user: once another account signs in, nothing
  // more of this run is sent.
  auto tokens =
      std::make_shared<upload::UserBoundTokenSource>(deps.auth, deps.session, deps.user_id);
  auto client = std::make_shared<GalleryUploadService>(deps.http, deps.api_base, tokens);
  auto service =
      QM_TRY(GallerySyncService::create(deps.events, client, deps.cache_db_path, deps.user_id));
  service->set_tally(deps.tally);
  return std::unique_ptr<GalleryRunService>(new GalleryRun(std::move(service)));
}

}  // namespace qm::gallery
