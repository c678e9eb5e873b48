#pragma once
#include <string>

namespace qm::app {

// The start-up migration of the cache database: drops the retired dedup tables and,
// once per file, the gallery tables of older versions; never fails its caller.
void drop_legacy_upload_dedup_tables(const std::string& db_path);

inline constexpr int kCacheSchemaVersion = 6;

}  // namespace qm::app
