#include "media/retry_stage.h"

#include <cstdio>

#include "logging/log.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"

namespace qm::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRetryStageTarget = "media::retry_stage";

// Lossy text of a path (invalid UTF-8 is replaced).
std::string path_text(const fs::path& p) {
  return platform::utf8_lossy(p.native());
}

}  // namespace

std::optional<fs::path> retry_media_dir_in(const fs::path& app_support) {
  const fs::path dir = app_support / "com.harborvale.quillmark" / "retry_media";
  if (auto made = platform::create_private_dirs(dir); !made) {
    logging::warn(kRetryStageTarget, "retry_stage: cannot create staging dir",
                  {{"error", made.error().message()}, {"dir", logging::display(dir)}});
    return std::nullopt;
  }
  return dir;
}

std::optional<fs::path> retry_media_dir() {
  auto base = platform::config_dir();
  if (!base) return std::nullopt;
  return retry_media_dir_in(*base);
}

std::string safe_stage_key(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One "_" per character: skip the continuation bytes of a multi-byte character.
    ++i;
    if (c >= 0xC0) {
      while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string owner_stage_key(std::string_view prefix, std::string_view user_id,
                            std::string_view backup, std::string_view item) {
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx",
                static_cast<unsigned long long>(logging::siphash13(backup)));
  std::string key(prefix);
  key += '_';
  key += user_id;
  key += '_';
  key += tag;
  key += '_';
  key += item;
  return key;
}

std::optional<std::string> stage_file(const std::string& source, const std::string& key) {
  auto dir = retry_media_dir();
  if (!dir) return std::nullopt;
  const fs::path src(source);
  if (platform::path_is_inside(*dir, src)) return source;
  const fs::path name = src.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const fs::path dest = *dir / (safe_stage_key(key) + "_" + path_text(name));
  // Copied under a temporary name, flushed and renamed: a crash mid-copy never leaves a
  // cut file under the name a later retry would upload.
  if (auto copied = platform::copy_file_via_temp(src, dest); !copied) {
    logging::warn(kRetryStageTarget,
                  "retry_stage: copy to persistent staging failed; keeping original path",
                  {{"src", logging::display(src)}, {"error", copied.error().message()}});
    return std::nullopt;
  }
  return path_text(dest);
}

void remove_staged(const std::string& path) {
  auto dir = retry_media_dir();
  if (!dir) return;
  const fs::path p(path);
  if (!platform::path_is_inside(*dir, p)) return;
  // The text test alone would let "retry_media/../x" or a link inside the folder reach
  // a file elsewhere; the canonical paths must agree too.
  std::error_code ec;
  const fs::path canon_dir = fs::canonical(*dir, ec);
  if (ec) return;
  const fs::path canon_parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec || !platform::path_is_inside(canon_dir, canon_parent)) return;
  const fs::path target = canon_parent / p.filename();
  const auto st = fs::symlink_status(target, ec);
  if (ec || st.type() == fs::file_type::not_found) return;
  if (st.type() == fs::file_type::directory) return;
  if (!fs::remove(target, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    logging::warn(kRetryStageTarget, "retry_stage: staged-file delete failed",
                  {{"path", path}, {"error", ec.message()}});
  }
}

std::string build_upload_filename(const std::string& source_name, const std::string& sent_path,
                                  const std::string& fallback_stem) {
  const fs::path a(source_name), b(sent_path);
  std::string stem = a.stem().string();
  if (stem.empty() || path_text(a.stem()) != stem) stem = fallback_stem;
  auto ext_of = [](const fs::path& p) -> std::string {
    std::string e = p.extension().string();
    if (e.size() <= 1) return {};
    e.erase(0, 1);
    return path_text(fs::path(e)) == e ? e : std::string();
  };
  std::string ext = ext_of(b);
  if (ext.empty()) ext = ext_of(a);
  if (ext.empty()) return stem;
  return stem + "." + platform::to_lower_ascii(ext);
}

}  // namespace qm::media
