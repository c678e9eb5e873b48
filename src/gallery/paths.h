#pragma once
#include <filesystem>
#include <optional>

namespace qm::gallery {

// "gallery_cache" beside the cache database; not created here.
std::optional<std::filesystem::path> gallery_cache_dir();

}  // namespace qm::gallery
