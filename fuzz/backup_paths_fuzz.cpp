// libFuzzer target: names read from a backup. A file id the manifest check lets through
// must give a path inside the backup folder; an attachment's recorded path normalises
// to a relative path that never climbs out; the phone's name from Info.plist (XML or
// binary) is read or refused without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "db/backup_folder.h"
#include "parse/attachments.h"
#include "parse/discovery.h"

namespace fs = std::filesystem;

namespace {
bool inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path root = "/backups/00008030-0011";
  if (db::is_safe_file_id(text) && !inside(root, db::backup_file_path(root, text))) std::abort();

  const std::string rel = parse::normalize_relative_path(text);
  if (db::is_safe_file_id(rel) && !inside(root, db::backup_file_path(root, rel))) std::abort();

  (void)parse::device_name_from_info_plist(text);
  return 0;
}
