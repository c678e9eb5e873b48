#pragma once
// The phone's photo library (Photos.sqlite) inside a local backup: where it is listed,
// how it is opened read-only so that it shows its latest state (in place when its
// write-ahead log is empty, else through a private snapshot copy with the log beside
// it), the schema check, and the structural questions the readers ask of it.
//
// Everything here is blocking file and database work for a worker thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/foreign_db.h"
#include "db/sqlite.h"
#include "error/app_error.h"

namespace qm::gallery {

inline constexpr const char* kCameraRollDomain = "CameraRollDomain";
// Where a backup may list the library, in the order they are tried.
inline constexpr const char* kPhotosRelPaths[] = {"Library/PhotoData/Photos.sqlite",
                                                  "Media/PhotoData/Photos.sqlite"};

// A resolved collection-to-photo join table.
struct JoinTable {
  std::string table;
  std::string collection_col;
  std::string asset_col;
  bool operator==(const JoinTable&) const = default;
};

// Holds a snapshot folder in use, so no other open prunes it while it is read.
class SnapshotLease;

// The opened library of one backup; one owner, one thread.
class PhotosDb {
 public:
  PhotosDb(std::map<std::string, std::int64_t> entities, db::Database conn,
           std::shared_ptr<SnapshotLease> lease = nullptr)
      : lease_(std::move(lease)), entities(std::move(entities)), conn(std::move(conn)) {}

 private:
  std::shared_ptr<SnapshotLease> lease_;  // declared first: released after `conn` closes

 public:
  // Z_PRIMARYKEY: entity name to entity number; empty when unreadable.
  std::map<std::string, std::int64_t> entities;
  db::Database conn;

  std::optional<JoinTable> album_asset_join();
  std::optional<JoinTable> memory_asset_join();
};

namespace gallery_photos_db {

// Nothing (no error) when the backup has no usable Photos.sqlite.
Result<std::optional<PhotosDb>> open(const std::string& backup_path);
// The same, with the snapshot folders kept under `snapshot_root`.
Result<std::optional<PhotosDb>> open_with_snapshot_root(const std::string& backup_path,
                                                        const std::filesystem::path& snapshot_root);

// Removes the snapshot folders under `root`, for the end of a photo run: the copy it read
// (the library and its log, which can be as large as the library) is of no use once the
// run is over. A folder another open still reads goes once the last of them lets it go.
void drop_snapshots_in(const std::filesystem::path& root);
// The same under the cache's snapshot root (where `open` keeps them).
void drop_snapshots();

// The refusal's text when the backup's library is one of a schema this program does not
// read (too old); none when it reads, is absent, or fails to open for another reason.
std::optional<std::string> too_old_library(const std::string& backup_path);

using db::open_immutable;  // through the check: a db::ForeignDb

// True when `table` exists and has a column named exactly `column`; false on any error.
bool has_column(db::Database& conn, std::string_view table, std::string_view column);

// The snapshot folder name for the six inputs of a library state (exposed for tests).
std::string snapshot_key_hex(std::uint64_t key);

}  // namespace gallery_photos_db

}  // namespace qm::gallery
