#pragma once
// Whether a phone backup holds a photo library: its "Manifest.db" lists Photos.sqlite
// in the camera roll's domain, under either of the two places phones have kept it.
#include <filesystem>

namespace qm::gallery::gallery_photos_db {

// A manifest that is missing, unreadable or fails to answer counts as no library.
bool is_available(const std::filesystem::path& backup_folder);

}  // namespace qm::gallery::gallery_photos_db
