#include "gallery/gallery_image_compressor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "logging/log.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qm::gallery {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "gallery_diag";
constexpr const char* kIo = error::code::kIoUnspecified;

enum class PhotoClass { Heic, Supported, Other };

PhotoClass classify(const std::string& library_file_name) {
  const std::string ext = media::lower_extension(library_file_name);
  if (!platform::valid_utf8(ext)) return PhotoClass::Other;
  if (ext == "heic" || ext == "heif") return PhotoClass::Heic;
  for (const char* s : {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"}) {
    if (ext == s) return PhotoClass::Supported;
  }
  return PhotoClass::Other;
}

std::string quoted(const fs::path& p) {
  return nlohmann::json(platform::utf8_lossy(p.string())).dump();
}

std::string text_of(const fs::path& p) {
  return platform::utf8_lossy(p.string());
}

std::string dims(int w, int h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

ProcessResult unchanged(const fs::path& source, std::uint64_t size) {
  return ProcessResult{text_of(source), std::nullopt, size, false, false};
}

// A name no other writer uses, so a task abandoned by a cancelled run never writes into
// the file this one renames.
fs::path temporary_beside(const fs::path& output) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = output;
  tmp +=
      fmt::format(".quillmark-tmp-{}-{}-{:x}", ::getpid(), counter.fetch_add(1), rng() & 0xFFFFFF);
  return tmp;
}

Result<void> write_output(const std::vector<std::uint8_t>& bytes, const fs::path& output) {
  const fs::path tmp = temporary_beside(output);
  auto sys = [] { return std::error_code(errno, std::generic_category()).message(); };
  auto drop_tmp = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  std::FILE* f = platform::open_private_file(tmp, false);
  if (!f) return AppError::io(kIo, "Create " + quoted(tmp) + ": " + sys());
  char buffer[8192];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    auto e = AppError::io(kIo, "Write " + quoted(tmp) + ": " + sys());
    std::fclose(f);
    drop_tmp();
    return e;
  }
  if (std::fflush(f) != 0) {
    auto e = AppError::io(kIo, "Flush " + quoted(tmp) + ": " + sys());
    std::fclose(f);
    drop_tmp();
    return e;
  }
  if (std::fclose(f) != 0) {
    auto e = AppError::io(kIo, "Flush " + quoted(tmp) + ": " + sys());
    drop_tmp();
    return e;
  }
  std::error_code ec;
  fs::rename(tmp, output, ec);
  if (ec) {
    drop_tmp();
    return AppError::io(kIo,
                        "Rename " + quoted(tmp) + " -> " + quoted(output) + ": " + ec.message());
  }
  return {};
}

// A copy left by an earlier run, still valid: not empty, within the target and not
// older than its source.
std::optional<std::uint64_t> reusable(const fs::path& output, const fs::path& source,
                                      std::uint64_t target) {
  std::error_code ec;
  if (!fs::exists(output, ec)) return std::nullopt;
  const auto out_time = fs::last_write_time(output, ec);
  if (ec) return std::nullopt;
  const auto src_time = fs::last_write_time(source, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(output, ec);
  if (ec || size < 1 || size > target || out_time < src_time) return std::nullopt;
  return size;
}

struct Encoded {
  std::vector<std::uint8_t> bytes;
  int width = 0;
  int height = 0;
  int iterations = 0;
  int quality = 0;
};

// Lowers quality and the bounding box together until the JPEG fits the target or the
// quality floor is reached.
Result<Encoded> search_encoding(media::Image image, const fs::path& source, std::uint64_t size,
                                std::uint64_t target, const GalleryCompressOptions& o) {
  int quality = starting_quality(size, target, o);
  double box_w = o.max_width, box_h = o.max_height;
  for (int attempt = 0;; ++attempt) {
    auto side = [](double v) {
      return static_cast<std::uint32_t>(
          std::clamp(std::round(std::max(v, 1.0)), 0.0, 4294967295.0));
    };
    const std::uint32_t bw = side(box_w), bh = side(box_h);
    const auto w = static_cast<std::uint32_t>(image.width()),
               h = static_cast<std::uint32_t>(image.height());
    if (w > bw || h > bh) {
      const auto [nw, nh] = media::fit_within(w, h, bw, bh);
      try {
        auto opts = vips::VImage::option()
                        ->set("vscale", static_cast<double>(nh) / h)
                        ->set("kernel", attempt == 0 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR);
        image.pixels = image.pixels.resize(static_cast<double>(nw) / w, opts).copy_memory();
      } catch (const vips::VError& e) {
        return AppError::internal(std::string("Gallery resize: ") + e.what());
      }
    }
    auto jpeg = media::encode_jpeg_to_memory(image, static_cast<std::uint8_t>(quality));
    if (!jpeg) return AppError::internal("Gallery JPEG encode: " + jpeg.error());
    const bool fits = jpeg->size() <= target;
    const bool floor = quality <= o.min_quality;
    if (fits || floor) {
      logging::debug(kTarget,
                     fits ? "Gallery: hit target"
                          : "Gallery: floor quality reached, accepting best-effort buffer",
                     {{"source", logging::display(text_of(source))},
                      {"target_bytes", target},
                      {"achieved_bytes", static_cast<std::uint64_t>(jpeg->size())},
                      {"iterations", attempt + 1},
                      {"quality", quality},
                      {"width", image.width()},
                      {"height", image.height()}});
      return Encoded{std::move(jpeg).value(), image.width(), image.height(), attempt + 1, quality};
    }
    quality = std::max<int>(quality - o.quality_step, o.min_quality);
    box_w *= o.shrink_factor;
    box_h *= o.shrink_factor;
  }
}

}  // namespace

std::uint64_t target_bytes(std::uint64_t size, const GalleryCompressOptions& o) {
  if (size >= o.small_threshold_bytes) return o.large_target_bytes;
  const double t = std::floor(static_cast<double>(size) * o.small_target_ratio);
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(t));
}

std::uint8_t starting_quality(std::uint64_t size, std::uint64_t target,
                              const GalleryCompressOptions& o) {
  const double ratio = target == 0 ? 1.0 : static_cast<double>(size) / static_cast<double>(target);
  int q = ratio <= 2 ? 80 : ratio <= 5 ? 60 : ratio <= 15 ? 40 : 25;
  q = std::min<int>(std::max<int>(q, o.min_quality), o.max_quality);
  return static_cast<std::uint8_t>(q);
}

fs::path output_path(const fs::path& source, bool heic, const std::optional<fs::path>& out_dir) {
  std::string name = source.filename().string();
  if (name.empty() || !platform::valid_utf8(name)) name = "image";
  name += heic ? ".jpg" : "_optimized.jpg";
  return (out_dir ? *out_dir : source.parent_path()) / name;
}

Result<ProcessResult> compress_to_target(const fs::path& source,
                                         const std::string& library_file_name,
                                         const GalleryCompressOptions& o, const fs::path& inside) {
  auto file = platform::FileInside::open(inside, source);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory)
      return AppError::io(kIo, "Gallery compressor: source file not found: " + text_of(source));
    return AppError::io(kIo, "Gallery compressor: source is not a regular file of its folder: " +
                                 text_of(source) + ": " + file.error().message());
  }
  const std::uint64_t size = file->size();
  // The decoders read the file opened here, whatever its name leads to by now.
  const std::string held = file->held_path();
  std::error_code ec;

  const PhotoClass cls = classify(library_file_name);
  const bool heic = cls == PhotoClass::Heic;
  if (!heic) {
    if (!o.enabled) return unchanged(source, size);
    if (o.cap_mb != 0 && size > static_cast<std::uint64_t>(o.cap_mb) * media::kMiB) {
      logging::warn(kTarget, "Gallery compressor: file exceeds size cap, passthrough",
                    {{"source", logging::display(text_of(source))},
                     {"size_mb", size / media::kMiB},
                     {"cap_mb", o.cap_mb}});
      return unchanged(source, size);
    }
    if (cls == PhotoClass::Other) return unchanged(source, size);
  }

  const std::uint64_t target = target_bytes(size, o);
  const fs::path output = output_path(source, heic, o.out_dir);
  if (auto cached = reusable(output, source, target)) {
    logging::debug(kTarget, "Reusing cached gallery compression",
                   {{"source", logging::display(text_of(source))}, {"cached_bytes", *cached}});
    return ProcessResult{text_of(output), "image/jpeg", *cached, true, heic};
  }

  media::Image image;
  if (heic) {
    auto decoded = media::decode_heic(held);
    if (!decoded) {
      logging::warn("image_passthrough", "decode_heic failed; gallery will ship original HEIC",
                    {{"path", logging::display(text_of(source))},
                     {"reason", "HeicDecodeError"},
                     {"error", decoded.error().fmt()},
                     {"pipeline", "gallery"}});
      return decoded.error();
    }
    image = std::move(decoded).value();
  } else {
    image = QM_TRY(media::decode_other(held));
    if (auto oriented = media::auto_orient(image, held); !oriented) {
      logging::debug(
          kTarget, "EXIF auto-orient skipped",
          {{"source", logging::display(text_of(source))}, {"error", oriented.error().fmt()}});
    }
  }
  const std::string original_dims = dims(image.width(), image.height());
  auto encoded = QM_TRY(search_encoding(std::move(image), source, size, target, o));

  if (auto made = platform::create_private_dirs(output.parent_path()); !made)
    return AppError::io(kIo, "Create gallery out dir: " + made.error().message());
  QM_TRY(write_output(encoded.bytes, output));
  logging::debug(kTarget, "Gallery compress complete",
                 {{"source", logging::display(text_of(source))},
                  {"original_bytes", size},
                  {"target_bytes", target},
                  {"final_bytes", static_cast<std::uint64_t>(encoded.bytes.size())},
                  {"original_dims", original_dims},
                  {"final_dims", dims(encoded.width, encoded.height)},
                  {"iterations", encoded.iterations},
                  {"final_quality", encoded.quality}});
  return ProcessResult{text_of(output), "image/jpeg", encoded.bytes.size(), true, heic};
}

void remove_cached_output(const fs::path& path, const fs::path& cache_dir) {
  if (!platform::path_is_inside(cache_dir, path)) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    logging::debug(kTarget, "gallery cache cleanup failed (non-fatal)",
                   {{"error", ec.message()}, {"path", logging::display(text_of(path))}});
  }
}

CompressTaskOutput run_compress_task(const CompressTaskInput& in,
                                     const GalleryCompressOptions& options,
                                     std::atomic<std::uint64_t>& finished, std::uint64_t skipped,
                                     std::uint64_t total, platform::EventSink& events) {
  CompressTaskOutput out;
  out.index = in.index;
  out.result = compress_to_target(in.source, in.library_file_name, options, in.source_root);
  if (in.want_gps) {
    if (auto file = platform::FileInside::open(in.source_root, in.source))
      out.gps = media::exif_gps(file->held_path());
  }
  const std::uint64_t done = skipped + finished.fetch_add(1) + 1;
  nlohmann::ordered_json payload;
  payload["phase"] = "processing_images";
  payload["done"] = static_cast<std::uint32_t>(done);
  payload["total"] = static_cast<std::uint32_t>(total);
  payload["phaseText"] = fmt::format("Compressing photos \u00b7 {}/{}", done, total);
  events.emit("gallery-progress", payload);
  return out;
}

}  // namespace qm::gallery
