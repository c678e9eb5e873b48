#pragma once
// The one table from a file-name extension to its MIME type.
#include <string_view>

namespace qm::platform {

// The MIME type of a lower-cased extension without its dot ("jpg" gives "image/jpeg");
// "application/octet-stream" for one the table does not know.
const char* mime_for_extension(std::string_view lower_ext);

}  // namespace qm::platform
