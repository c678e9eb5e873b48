#pragma once
// The photo run of one sync, as the sync driver sees it: a forward pass over the
// backup's photo library within a date window and an optional asset filter, answering
// five counts. The factory builds the service and its client of the service for one
// run of one user.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "auth/auth_service.h"
#include "error/app_error.h"
#include "platform/cancel.h"
#include "platform/event_sink.h"
#include "platform/http_client.h"
#include "platform/time.h"
#include "upload/run_tally.h"

namespace qm::gallery {

struct GalleryRunCounts {
  std::uint64_t uploaded = 0;           // photos actually uploaded
  std::uint64_t in_run = 0;             // photos the run took up
  std::uint64_t unresolved = 0;         // photos whose file could not be found
  std::uint64_t pending_retry = 0;      // photos left for a later run
  std::uint64_t duplicate_content = 0;  // skipped: same content as another photo of the run
  bool operator==(const GalleryRunCounts&) const = default;
};

// Absent: every photo. Present (even empty): only these asset ids.
using AssetFilter = std::optional<std::unordered_set<std::string>>;

class GalleryRunService {
 public:
  virtual ~GalleryRunService() = default;
  // Errors: Cancelled when stopped for the token; Network "net.http_403" when the
  // service refused photo upload for the account; "net.http_5xx", "net.lost" and the
  // transport codes as for the other runs.
  virtual Result<GalleryRunCounts> forward_sync(const std::string& backup_path,
                                                const AssetFilter& asset_ids,
                                                const platform::CancellationToken& cancel,
                                                std::optional<platform::OffsetDateTime> from,
                                                std::optional<platform::OffsetDateTime> to,
                                                bool image_processing) = 0;
};

// What the photo run of one user is built from.
struct GalleryRunDeps {
  std::shared_ptr<platform::EventSink> events;  // "gallery-progress", "gallery-item-batch", ...
  std::shared_ptr<platform::HttpClient> http;
  std::string api_base;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::SessionSlot> session;
  std::string cache_db_path;
  std::string user_id;
  // What the service acknowledged during the run (none: not counted).
  std::shared_ptr<upload::RunTally> tally;
};

// Fails when the run's local stores cannot be opened.
Result<std::unique_ptr<GalleryRunService>> make_gallery_run_service(const GalleryRunDeps& deps);

}  // namespace qm::gallery
