#pragma once
// The photo library browser: a backup's still photos with their kind, capture time and
// place; the collections they belong to (six built-in ones, the user's albums and
// nested folders, memories, day events); the members of any collection (a folder
// gathers everything below it); and where each photo's file and thumbnail lie in the
// backup. Reads through an opened PhotosDb; writes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "gallery/gallery_photos_db.h"

namespace qm::gallery {

enum class MediaKind { Photo, LivePhoto, Screenshot, Panorama };
const char* media_kind_name(MediaKind k);  // "photo", "livePhoto", ...

enum class CollectionGroup { Library, MediaTypes, Albums, Memories, Events };
const char* collection_group_name(CollectionGroup g);  // "library", "mediaTypes", ...

struct PhotoRecord {
  std::int64_t pk = 0;
  std::string uuid;
  std::string filename;
  std::string directory;
  // The capture-time text; none when the photo has no capture time (NULL), which puts
  // it in every window as the gallery run reads it. A photo dated before 2001 keeps the
  // 1970 text, a time before any window's start, as the run reads it too.
  std::optional<std::string> taken_at;
  std::optional<double> latitude;
  std::optional<double> longitude;
  bool favorite = false;
  MediaKind media_kind = MediaKind::Photo;
  std::optional<std::string> burst_id;
};

struct CollectionRecord {
  std::string id;
  std::string title;
  std::vector<std::int64_t> asset_pks;
  std::optional<std::string> parent_id;
  bool is_folder = false;
  CollectionGroup group = CollectionGroup::Library;
};

struct ResolvedFile {
  std::optional<std::string> file_path;
  std::optional<std::string> thumbnail_path;
};
using ResolvedFiles = std::unordered_map<std::int64_t, ResolvedFile>;

namespace gallery_library {

// Newest first; undated last.
Result<std::vector<PhotoRecord>> load_photos(PhotosDb& db);
// Built-ins, then albums and folders, then memories, then events.
Result<std::vector<CollectionRecord>> load_collections(PhotosDb& db,
                                                       const std::vector<PhotoRecord>& photos);
// Nothing when no collection has `id`.
std::optional<std::vector<std::int64_t>> collection_members(
    const std::string& id, const std::vector<CollectionRecord>& collections,
    const std::vector<PhotoRecord>& photos);
Result<ResolvedFiles> resolve_files(const std::string& backup_path,
                                    const std::vector<PhotoRecord>& photos);

// "title · subtitle" when the subtitle is not blank.
std::string join_title(const std::string& title, const std::optional<std::string>& subtitle);
// Same-title records (trimmed, lower-cased) become the first one with everyone's
// members; returns the number merged away.
std::size_t merge_same_title(std::vector<CollectionRecord>& records,
                             const std::vector<PhotoRecord>& photos);
// An identifier as SQL text: in double quotes, each double quote doubled.
std::string quote_identifier(const std::string& name);

}  // namespace gallery_library
}  // namespace qm::gallery
