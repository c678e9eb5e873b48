#pragma once
// The photo source's client of the service: whether the source is connected and the
// signal that connects it, the ids of the photos the service holds, the announcement of
// a run and the photo batches. Every request goes with the current bearer token; a 401
// forces one refresh and the request is made once more; a deleted account ends the
// session. There is no retry beyond that: the gallery run retries batches itself.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_parser.h"
#include "gallery/models.h"
#include "platform/http_client.h"
#include "upload/service_call.h"
#include "upload/throughput.h"
#include "upload/token_source.h"

namespace qm::gallery {

class GalleryUploadService {
 public:
  // Every trailing "/" of `base_url` is dropped; the meter starts at zero.
  GalleryUploadService(std::shared_ptr<platform::HttpClient> http, std::string base_url,
                       std::shared_ptr<upload::TokenSource> tokens,
                       std::shared_ptr<platform::Clock> clock = platform::system_clock());

  const std::string& base_url() const { return base_url_; }
  const std::shared_ptr<upload::UploadMeter>& meter() const { return meter_; }

  // GET "gallery/sync-state": the asset ids the service holds.
  Result<std::unordered_set<std::string>> get_sync_state() const;
  // GET "data-sources/status": whether the photo source is connected.
  Result<bool> is_gallery_connected() const;
  // POST "gallery/upload" with "is_connected" = "true".
  Result<void> signal_gallery_connected() const;
  // POST "gallery/upload_with_status" without photos: the run is about to send `total`.
  Result<void> send_handshake(std::uint32_t total) const;
  // POST "gallery/upload_with_status" with the photos' files and fields.
  Result<UploadResponse> upload_batch(const std::vector<GalleryAssetDto>& items,
                                      std::uint32_t upload_count, std::uint32_t total_count,
                                      bool is_final) const;

  // The form of one batch (no photos: the announcement). Files are opened here and
  // streamed when the request goes out.
  Result<platform::MultipartBody> build_form(const std::vector<GalleryAssetDto>& items,
                                             upload::InFlight& guard, std::uint32_t upload_count,
                                             std::uint32_t total_count, bool is_final) const;

 private:
  Result<UploadResponse> post_form(platform::MultipartBody form) const;
  std::string url(const char* path) const { return base_url_ + "/" + path; }

  std::string base_url_;
  upload::ServiceCall call_;
  std::shared_ptr<upload::UploadMeter> meter_;
};

}  // namespace qm::gallery
