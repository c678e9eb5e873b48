#pragma once
// The texts a photo's form fields carry and the readers of the service's gallery
// answers. Pure text work; the requests are gallery_upload_service's.
#include <string>
#include <string_view>
#include <vector>

#include "gallery/models.h"
#include "platform/json.h"

namespace qm::gallery {

// A capture time (naive UTC text) as the computer's local wall-clock time with three
// fraction digits; the no-date text and anything not of the naive form stay unchanged.
std::string taken_date_wire(std::string_view taken_at);

// The stem of `source_name` (else `fallback_stem`) with the extension of `mime` (else
// the name's own, lower-cased; "jpg" without one).
std::string build_upload_filename(std::string_view source_name, std::string_view mime,
                                  std::string_view fallback_stem);

// The MIME type a file name's ending suggests; "application/octet-stream" otherwise.
std::string guess_mime_from_filename(std::string_view name);

struct DataSourcesStatus {
  bool gallery_connected = false;
};

// Strict readers: the whole body one JSON value, no key twice, required keys present,
// every value of its type (null only where optional).
platform::JsonResult<UploadResponse> read_upload_response(std::string_view body);
platform::JsonResult<std::vector<std::string>> read_sync_state(std::string_view body);
platform::JsonResult<DataSourcesStatus> read_data_sources_status(std::string_view body);

}  // namespace qm::gallery
