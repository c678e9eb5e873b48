#pragma once
// Image preparation before upload: HEIC/HEIF photos become JPEG, large pictures are
// fitted into 1920 × 1080 and re-encoded in their own format, and the result is written
// as an optimized copy beside the source (reused while it is current). Also reads a
// photo's GPS position from its Exif block and builds an attachment's upload name.
//
// HEIC/HEIF goes through libheif (HEVC decoded on several threads), every other format
// through libvips, read line by line into the reducer, so no full-size copy is kept;
// Exif through libexif. Parallelism is mostly the caller's (up to four images at a time);
// each image gets the cores left over. The source's ICC profile is carried into the
// output unchanged; no colour conversion is made.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <vips/vips8>

#include "error/app_error.h"

namespace qm::media {

struct ProcessOptions {
  std::uint32_t max_width = 1920;
  std::uint32_t max_height = 1080;
  std::uint32_t max_mb = 50;
  std::uint8_t jpeg_quality = 75;
  bool enabled = true;
  bool heic_enabled = true;
};

struct ProcessResult {
  std::string path;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  bool converted = false;
  bool from_heic = false;
  bool operator==(const ProcessResult&) const = default;
};

struct PassthroughReason {
  enum class Kind { ImageProcessingDisabled, FileTooLarge, UnsupportedExt, SmallNonHeic };
  Kind kind;
  std::uint64_t mb = 0;      // FileTooLarge
  std::uint32_t cap_mb = 0;  // FileTooLarge
  std::uint64_t bytes = 0;   // SmallNonHeic
  // "FileTooLarge { mb: 50, cap_mb: 50 }", "SmallNonHeic { bytes: 10 }", "UnsupportedExt".
  std::string debug() const;
};

enum class OutputFormat { Jpeg, Png, Gif, Bmp, WebP, Tiff };
const char* format_name(OutputFormat f);  // "Jpeg", "Png", ...

// Decoded pixels (8-bit, 1 to 4 bands) with the metadata worth keeping (ICC profile).
struct Image {
  vips::VImage pixels;
  int width() const { return pixels.width(); }
  int height() const { return pixels.height(); }
};

// Larger decoded images are refused from their header, before pixels are allocated.
inline constexpr std::uint64_t kMaxDecodedPixels = 100'000'000;
inline constexpr std::uint64_t kMiB = 1'048'576;

Result<ProcessResult> process_image(const std::string& source, const std::string& name,
                                    const ProcessOptions& opts);
ProcessResult passthrough(const std::string& source, std::uint64_t size);
void log_passthrough(const std::string& source, const std::string& ext, std::uint64_t size,
                     const PassthroughReason& reason);

Result<Image> decode_heic(const std::string& path);
// Any other allowed format (JPEG, PNG, GIF, WebP, TIFF, BMP) through libvips, typed by
// its content; refused over the pixel budget. Failures read "Open ", "Guess format " or
// "Decode " + path + ": " + the reason.
Result<Image> decode_other(const std::string& path);
// Applies the Exif orientation of the file at `path`; on error the image is unchanged.
Result<void> auto_orient(Image& image, const std::string& path);
// Writes through "<output>.quillmark-tmp" and a rename.
Result<void> encode_image(const Image& image, const std::filesystem::path& output,
                          OutputFormat format, std::uint8_t jpeg_quality);
// The image as a baseline JPEG in memory (sRGB, alpha dropped, grey spread to three
// components, Exif dropped, ICC profile kept); the error is libvips' text.
platform::Expected<std::vector<std::uint8_t>, std::string> encode_jpeg_to_memory(
    const Image& image, std::uint8_t quality);
// Signed decimal degrees; none when absent, malformed, with a zero denominator or out
// of range.
std::optional<std::pair<double, double>> exif_gps(const std::string& path);
// Exif orientation (tag 274) of the file, when it has one of type SHORT.
std::optional<std::uint16_t> exif_orientation(const std::string& path);

// The new size that fits (w, h) into the box (0 = unbounded), keeping the aspect ratio.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h,
                                                   std::uint32_t max_w, std::uint32_t max_h);

// Lower-cased extension of a name ("" when none).
std::string lower_extension(const std::string& name);

// Sets libvips up once for this process (vips_threads_per_image() threads for each
// image, no operation cache).
void ensure_vips();
// libvips threads working on one image: the cores left to each of the (at most four)
// image workers, from 1 to 4.
int vips_threads_per_image();

}  // namespace qm::media
