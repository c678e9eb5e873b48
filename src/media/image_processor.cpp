#include "media/image_processor.h"

#include <glib.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "media/hevc_decoder.h"
#include "platform/files.h"
#include "platform/mime.h"
#include "platform/text.h"

namespace qm::media {

namespace fs = std::filesystem;
using error::code::kInternalUnspecified;
using error::code::kIoUnspecified;

namespace {

using namespace std::string_view_literals;

constexpr const char* kTarget = "src/media/image_processor";
constexpr const char* kTmpSuffix = ".quillmark-tmp";

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void vips_log_handler(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  logging::debug(kTarget, "libvips", {{"message", std::string(message ? message : "")}});
}

// The vips error buffer's text, emptied for the next call.
std::string take_vips_error() {
  std::string e = vips_error_buffer();
  vips_error_clear();
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

std::string verror_text(const vips::VError& e) {
  std::string t = e.what();
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  vips_error_clear();
  return t;
}

// --- Exif ---------------------------------------------------------------------------

struct ExifDeleter {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDeleter>;

// A file's first 12 bytes, which tell its kind; read once per file and handed on.
struct FileHead {
  std::uint8_t bytes[12] = {0};  // a shorter file leaves zeros
  std::size_t size = 0;
};

FileHead read_head(const std::string& path) {
  FileHead h;
  std::ifstream f(path, std::ios::binary);
  f.read(reinterpret_cast<char*>(h.bytes), sizeof h.bytes);
  h.size = static_cast<std::size_t>(f.gcount());
  return h;
}

bool is_heif(const FileHead& h) {
  if (h.size < 12) return false;
  const auto r = heif_check_filetype(h.bytes, 12);
  return r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported ||
         r == heif_filetype_maybe;
}

// Whether the file is of a kind that stores Exif: JPEG, PNG, TIFF, WebP or HEIF, told
// by its first bytes (a name's extension may lie).
bool may_carry_exif(const FileHead& h) {
  if (h.size < 4) return false;
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return h.size >= at + magic.size() &&
           std::memcmp(h.bytes + at, magic.data(), magic.size()) == 0;
  };
  return starts("\xFF\xD8\xFF") || starts("\x89PNG") || starts("II*\0"sv) || starts("MM\0*"sv) ||
         (starts("RIFF") && starts("WEBP", 8)) || is_heif(h);
}

struct HeifCtx {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~HeifCtx() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    if (ctx) heif_context_free(ctx);
  }
};

// The raw Exif block of a HEIF file: the TIFF data after the 4-byte header offset.
std::optional<std::vector<std::uint8_t>> heif_exif_block(const std::string& path,
                                                         std::string* why) {
  ensure_heif();
  HeifCtx h;
  auto err = heif_context_read_from_file(h.ctx, path.c_str(), nullptr);
  if (err.code != heif_error_Ok) {
    *why = err.message;
    return std::nullopt;
  }
  err = heif_context_get_primary_image_handle(h.ctx, &h.handle);
  if (err.code != heif_error_Ok) {
    *why = err.message;
    return std::nullopt;
  }
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(h.handle, "Exif", &id, 1) < 1) {
    *why = "no Exif block";
    return std::nullopt;
  }
  const size_t n = heif_image_handle_get_metadata_size(h.handle, id);
  std::vector<std::uint8_t> data(n);
  err = heif_image_handle_get_metadata(h.handle, id, data.data());
  if (err.code != heif_error_Ok || n < 4) {
    *why = err.code != heif_error_Ok ? err.message : "short Exif block";
    return std::nullopt;
  }
  const std::uint32_t off = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                            (std::uint32_t(data[2]) << 8) | std::uint32_t(data[3]);
  if (off > n - 4) {
    *why = "bad Exif offset";
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(data.begin() + 4 + off, data.end());
}

// The Exif block libvips found in an image's header. Throws vips::VError.
std::optional<std::vector<std::uint8_t>> image_exif_block(const vips::VImage& img,
                                                          std::string* why) {
  if (img.get_typeof(VIPS_META_EXIF_NAME) == 0) {
    *why = "no Exif data";
    return std::nullopt;
  }
  size_t len = 0;
  const void* data = img.get_blob(VIPS_META_EXIF_NAME, &len);
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + len);
}

// A file read front to back in pieces, never whole: the containers' walks below skip
// what they do not need.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) : f_(path, std::ios::binary) {}
  bool read(void* out, std::size_t n) {
    f_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(f_.gcount()) == n;
  }
  bool skip(std::uint64_t n) {
    f_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!f_) return false;
    // A seek may land past the end without failing; a file cut short is still broken.
    const auto here = f_.tellg();
    f_.seekg(0, std::ios::end);
    const auto end = f_.tellg();
    f_.seekg(here);
    return here <= end;
  }
  std::optional<std::vector<std::uint8_t>> bytes(std::size_t n) {
    // A damaged length can claim gigabytes: check it against what the file holds
    // before taking the memory.
    if (n > left()) return std::nullopt;
    std::vector<std::uint8_t> v(n);
    if (!read(v.data(), n)) return std::nullopt;
    return v;
  }

 private:
  std::uint64_t left() {
    const auto here = f_.tellg();
    if (here < 0) return 0;
    f_.seekg(0, std::ios::end);
    const auto end = f_.tellg();
    f_.seekg(here);
    return end > here ? static_cast<std::uint64_t>(end - here) : 0;
  }

  std::ifstream f_;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

// The segments of a JPEG before its scan, as libjpeg reads them: bytes between segments
// are passed over, and the last APP1 segment beginning "Exif" is the block. A stream
// libjpeg refuses (it ends, or reaches its scan without one frame header it decodes, or
// holds a marker it does not know) is no picture.
std::optional<std::vector<std::uint8_t>> jpeg_exif_block(FileBytes& f, std::string* why) {
  std::uint8_t b[2];
  if (!f.read(b, 2) || b[0] != 0xFF || b[1] != 0xD8) {
    *why = "not a JPEG";
    return std::nullopt;
  }
  // The next marker's code: up to a 0xFF, past fill bytes; 0xFF 0x00 is no marker.
  auto next_marker = [&]() -> std::optional<std::uint8_t> {
    for (;;) {
      std::uint8_t c = 0;
      do {
        if (!f.read(&c, 1)) return std::nullopt;
      } while (c != 0xFF);
      do {
        if (!f.read(&c, 1)) return std::nullopt;
      } while (c == 0xFF);
      if (c != 0x00) return c;
    }
  };
  std::optional<std::vector<std::uint8_t>> exif;
  bool frame = false;
  for (;;) {
    const auto m = next_marker();
    if (!m) break;
    const std::uint8_t c = *m;
    if (c == 0x01 || (c >= 0xD0 && c <= 0xD7)) continue;  // standalone
    const bool frame_kind = c == 0xC0 || c == 0xC1 || c == 0xC2 || c == 0xC9 || c == 0xCA;
    const bool table_or_app = c == 0xC4 || c == 0xCC || c == 0xDB || c == 0xDD || c == 0xDC ||
                              c == 0xFE || (c >= 0xE0 && c <= 0xEF);
    if (!frame_kind && !table_or_app && c != 0xDA) break;  // EOI, a second SOI, unknown
    if (!f.read(b, 2)) break;
    const std::uint32_t len = (std::uint32_t(b[0]) << 8) | b[1];
    if (len < 2) break;
    if (c == 0xDA) {  // the scan: every header segment has been read
      if (!frame) break;
      if (!exif) *why = "no Exif data";
      return exif;
    }
    if (frame_kind) {
      auto sof = f.bytes(len - 2);
      if (frame || !sof || sof->size() < 6) break;
      const auto& v = *sof;
      const std::uint32_t height = (std::uint32_t(v[1]) << 8) | v[2];
      const std::uint32_t width = (std::uint32_t(v[3]) << 8) | v[4];
      if (height == 0 || width == 0 || v[5] == 0 || v.size() != 6 + 3u * v[5]) break;
      frame = true;
      continue;
    }
    if (c == 0xE1 && len - 2 > 4) {
      auto data = f.bytes(len - 2);
      if (!data) break;
      if (std::memcmp(data->data(), "Exif", 4) == 0) exif = std::move(data);
      continue;
    }
    if (!f.skip(len - 2)) break;
  }
  *why = "JPEG ends or breaks before its image";
  return std::nullopt;
}

// A PNG's chunks up to its image data, as libpng reads its header: the first eXIf chunk
// whose data starts with a byte-order mark ("II" or "MM") is the block.
std::optional<std::vector<std::uint8_t>> png_exif_block(FileBytes& f, std::string* why) {
  std::uint8_t sig[8];
  if (!f.read(sig, 8) || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) {
    *why = "not a PNG";
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> exif;
  for (bool first = true;; first = false) {
    std::uint8_t head[8];
    if (!f.read(head, 8)) break;
    const std::uint32_t len = be32(head);
    if (len > 0x7FFFFFFFu) break;
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (first != (type == "IHDR")) break;
    if (type == "IDAT") {
      if (!exif) *why = "no Exif data";
      return exif;
    }
    if (type == "eXIf" && !exif && len >= 2) {
      auto data = f.bytes(len);
      if (!data) break;
      if ((*data)[0] == (*data)[1] && ((*data)[0] == 'I' || (*data)[0] == 'M'))
        exif = std::move(data);
      if (!f.skip(4)) break;  // CRC
      continue;
    }
    if (!f.skip(std::uint64_t{len} + 4)) break;
  }
  *why = "PNG ends before its image data";
  return std::nullopt;
}

// A WebP's chunks, as libwebp's demuxer reads them: only the extended form ("VP8X"
// first) carries an EXIF chunk, the first of which is the block, and the file must hold
// its image whole.
std::optional<std::vector<std::uint8_t>> webp_exif_block(FileBytes& f, std::string* why) {
  std::uint8_t head[12];
  if (!f.read(head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WEBP", 4) != 0) {
    *why = "not a WebP";
    return std::nullopt;
  }
  const std::uint64_t riff_end = std::uint64_t{le32(head + 4)} + 8;
  std::uint64_t at = 12;
  std::optional<std::vector<std::uint8_t>> exif;
  bool extended = false, image = false;
  for (bool first = true; at + 8 <= riff_end; first = false) {
    std::uint8_t ch[8];
    if (!f.read(ch, 8)) return (*why = "WebP ends early", std::nullopt);
    const std::string_view type(reinterpret_cast<const char*>(ch), 4);
    const std::uint64_t len = le32(ch + 4), padded = len + (len & 1);
    at += 8;
    if (at + len > riff_end) return (*why = "WebP chunk runs past its file", std::nullopt);
    if (first) extended = type == "VP8X";
    if (type == "VP8 " || type == "VP8L" || type == "ANMF") image = true;
    if (extended && type == "EXIF" && !exif) {
      exif = f.bytes(len);
      if (!exif) return (*why = "WebP ends early", std::nullopt);
      if (padded != len && !f.skip(1)) return (*why = "WebP ends early", std::nullopt);
    } else if (!f.skip(padded)) {
      return (*why = "WebP ends early", std::nullopt);
    }
    at += padded;
  }
  if (!image) return (*why = "WebP without an image", std::nullopt);
  if (!exif) *why = "no Exif data";
  return exif;
}

// The Exif block of any image file, from libheif for HEIF, from the file's own
// container for JPEG, PNG and WebP, and from libvips otherwise (reading only the
// header). libvips is not started for the first kinds: its start-up costs a run more
// memory than the picture files it reads.
std::optional<std::vector<std::uint8_t>> exif_block(const std::string& path, const FileHead& head,
                                                    std::string* why) {
  if (is_heif(head)) return heif_exif_block(path, why);
  const std::uint8_t* h = head.bytes;
  FileBytes f(path);
  if (h[0] == 0xFF && h[1] == 0xD8) return jpeg_exif_block(f, why);
  if (std::memcmp(h, "\x89PNG", 4) == 0) return png_exif_block(f, why);
  if (std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0)
    return webp_exif_block(f, why);
  ensure_vips();
  try {
    return image_exif_block(vips::VImage::new_from_file(path.c_str()), why);
  } catch (const vips::VError& e) {
    *why = verror_text(e);
    return std::nullopt;
  }
}

ExifPtr parse_exif(std::vector<std::uint8_t> block) {
  // libexif looks for the "Exif\0\0" header; raw TIFF data gets one.
  static const std::uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  const bool tiff = block.size() >= 4 &&
                    ((block[0] == 'I' && block[1] == 'I' && block[2] == 42 && block[3] == 0) ||
                     (block[0] == 'M' && block[1] == 'M' && block[2] == 0 && block[3] == 42));
  if (tiff) block.insert(block.begin(), std::begin(kHeader), std::end(kHeader));
  ExifPtr ed(exif_data_new());
  if (!ed) return nullptr;
  // Read what is there; do not invent mandatory entries.
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(ed.get(), block.data(), static_cast<unsigned>(block.size()));
  return ed;
}

ExifPtr read_exif(std::optional<std::vector<std::uint8_t>> block, std::string* why) {
  if (!block) return nullptr;
  auto ed = parse_exif(std::move(*block));
  if (!ed) *why = "cannot parse Exif";
  return ed;
}

ExifPtr read_exif(const std::string& path, const FileHead& head, std::string* why) {
  return read_exif(exif_block(path, head, why), why);
}
ExifPtr read_exif(const std::string& path, std::string* why) {
  return read_exif(path, read_head(path), why);
}

// The orientation entry (tag 274), when there is one of type SHORT.
std::optional<std::uint16_t> orientation_entry(ExifData* ed) {
  ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
  if (!e || e->format != EXIF_FORMAT_SHORT || e->components < 1 || !e->data || e->size < 2)
    return std::nullopt;
  return exif_get_short(e->data, exif_data_get_byte_order(ed));
}

// Orientations 5 to 8 turn the picture by a quarter: width and height change places.
bool quarter_turn(std::uint16_t orientation) {
  return orientation >= 5 && orientation <= 8;
}

// The picture as the Exif orientation says it is to be seen (unchanged for 1 and for
// values outside 1 to 8). Throws vips::VError.
vips::VImage oriented(vips::VImage img, std::uint16_t orientation) {
  switch (orientation) {
    case 2:
      return img.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
      return img.rot(VIPS_ANGLE_D180);
    case 4:
      return img.flip(VIPS_DIRECTION_VERTICAL);
    case 5:
      return img.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D270);
    case 6:
      return img.rot(VIPS_ANGLE_D90);
    case 7:
      return img.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D90);
    case 8:
      return img.rot(VIPS_ANGLE_D270);
    default:
      return img;
  }
}

std::optional<double> gps_coordinate(ExifData* ed, ExifTag value_tag, ExifTag ref_tag,
                                     double limit) {
  ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_GPS], value_tag);
  if (!e || e->format != EXIF_FORMAT_RATIONAL || e->components != 3 || !e->data ||
      e->size < 3 * exif_format_get_size(EXIF_FORMAT_RATIONAL))
    return std::nullopt;
  const ExifByteOrder order = exif_data_get_byte_order(ed);
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    const ExifRational r =
        exif_get_rational(e->data + i * exif_format_get_size(EXIF_FORMAT_RATIONAL), order);
    // A zero denominator is no number, so no position.
    if (r.denominator == 0) return std::nullopt;
    parts[i] = static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
  }
  if (parts[1] >= 60.0 || parts[2] >= 60.0) return std::nullopt;
  double v = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
  if (!std::isfinite(v) || v > limit) return std::nullopt;
  ExifEntry* ref = exif_content_get_entry(ed->ifd[EXIF_IFD_GPS], ref_tag);
  if (ref && ref->format == EXIF_FORMAT_ASCII && ref->data && ref->size > 0 &&
      (ref->data[0] == 'S' || ref->data[0] == 'W'))
    v = -v;
  return v;
}

// --- Output names -------------------------------------------------------------------

struct OutputChoice {
  fs::path path;
  const char* mime;
  OutputFormat format;
};

std::optional<OutputChoice> choose_output(const fs::path& src, const std::string& ext, bool heic) {
  if (heic) {
    fs::path out = src;
    out.replace_extension("jpg");
    // A HEIC whose file already ends in .jpg must not be written over itself.
    if (out == src) out = src.parent_path() / (src.stem().string() + "_optimized.jpg");
    return OutputChoice{out, "image/jpeg", OutputFormat::Jpeg};
  }
  struct Row {
    const char* ext;
    OutputFormat f;
  };
  static constexpr Row kRows[] = {
      {"jpg", OutputFormat::Jpeg}, {"jpeg", OutputFormat::Jpeg}, {"png", OutputFormat::Png},
      {"gif", OutputFormat::Gif},  {"bmp", OutputFormat::Bmp},   {"webp", OutputFormat::WebP},
      {"tif", OutputFormat::Tiff}, {"tiff", OutputFormat::Tiff},
  };
  for (const auto& r : kRows) {
    if (ext == r.ext) {
      std::string stem = src.has_stem() ? src.stem().string() : "";
      if (stem.empty() || !platform::valid_utf8(stem)) stem = "image";
      return OutputChoice{src.parent_path() / (stem + "_optimized." + ext),
                          platform::mime_for_extension(ext), r.f};
    }
  }
  return std::nullopt;
}

// Loaders we let decode outside input: the common still-image formats, and ImageMagick
// only for BMP (it reads far more than we want to expose).
bool allowed_loader(const std::string& loader, const std::string& path) {
  static constexpr const char* kAllowed[] = {"VipsForeignLoadJpegFile",  "VipsForeignLoadPngFile",
                                             "VipsForeignLoadNsgifFile", "VipsForeignLoadGifFile",
                                             "VipsForeignLoadWebpFile",  "VipsForeignLoadTiffFile"};
  for (auto* a : kAllowed)
    if (loader == a) return true;
  if (loader == "VipsForeignLoadMagickFile" || loader == "VipsForeignLoadMagick7File") {
    std::ifstream f(path, std::ios::binary);
    char m[2] = {0, 0};
    f.read(m, 2);
    return f.gcount() == 2 && m[0] == 'B' && m[1] == 'M';
  }
  return false;
}

Result<void> check_pixel_budget(std::uint64_t w, std::uint64_t h, const std::string& what) {
  if (w * h > kMaxDecodedPixels)
    return AppError::internal(what + ": image of " + std::to_string(w) + "x" + std::to_string(h) +
                              " pixels is over the limit of " +
                              std::to_string(kMaxDecodedPixels / 1'000'000) + " megapixels");
  return {};
}

// The file's pixels through libvips, as yet undecoded: only the header has been read
// and the pixel budget checked against it. With sequential access the pixels can only
// be read once, top to bottom, and no more than a few lines are held at a time.
Result<vips::VImage> open_other_file(const std::string& src, VipsAccess access) {
  {
    std::ifstream f(src, std::ios::binary);
    if (!f)
      return AppError::internal("Open " + src + ": " +
                                std::error_code(errno, std::generic_category()).message());
  }
  const char* loader = vips_foreign_find_load(src.c_str());
  if (!loader) return AppError::internal("Guess format " + src + ": " + take_vips_error());
  if (!allowed_loader(loader, src))
    return AppError::internal("Guess format " + src + ": unsupported image format");
  try {
    auto img =
        vips::VImage::new_from_file(src.c_str(), vips::VImage::option()->set("access", access));
    QM_TRY(check_pixel_budget(static_cast<std::uint64_t>(img.width()),
                              static_cast<std::uint64_t>(img.height()), "Decode " + src));
    return img;
  } catch (const vips::VError& e) {
    return AppError::internal("Decode " + src + ": " + verror_text(e));
  }
}

Result<Image> decode_other_file(const std::string& src) {
  auto img = QM_TRY(open_other_file(src, VIPS_ACCESS_RANDOM));
  try {
    return Image{img.copy_memory()};
  } catch (const vips::VError& e) {
    return AppError::internal("Decode " + src + ": " + verror_text(e));
  }
}

// Pixels as 8-bit with 1 to 4 bands, whatever the source's sample format.
vips::VImage to_8bit(vips::VImage img) {
  if (img.format() == VIPS_FORMAT_UCHAR) return img;
  if (img.format() == VIPS_FORMAT_USHORT) return (img / 257).cast(VIPS_FORMAT_UCHAR);
  return img.cast(VIPS_FORMAT_UCHAR);
}

// What is kept of the source's metadata in an output: the ICC profile only. The Exif
// block goes (its orientation has been applied, and its location travels separately).
vips::VImage output_metadata(vips::VImage img) {
  img = img.copy();
  // The savers rebuild an Exif block from the parsed "exif-…" fields too, so those go
  // as well as the raw blocks.
  gchar** fields = vips_image_get_fields(img.get_image());
  for (gchar** f = fields; f && *f; ++f) {
    const std::string name = *f;
    if (name.rfind("exif-", 0) == 0) img.remove(name.c_str());
  }
  g_strfreev(fields);
  for (const char* name : {VIPS_META_EXIF_NAME, VIPS_META_XMP_NAME, VIPS_META_IPTC_NAME,
                           VIPS_META_ORIENTATION, VIPS_META_PHOTOSHOP_NAME})
    img.remove(name);
  return img;
}

// Three colour components from whatever came in (alpha dropped, grey repeated), saved
// as JPEG. Throws vips::VError.
VipsBlob* jpeg_blob(vips::VImage img, std::uint8_t quality) {
  if (img.bands() == 2 || img.bands() == 4)
    img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
  if (img.bands() == 1) img = img.bandjoin(img).bandjoin(img);
  img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  return img.jpegsave_buffer(vips::VImage::option()->set("Q", static_cast<int>(quality)));
}

}  // namespace

Result<Image> decode_other(const std::string& path) {
  ensure_vips();
  return decode_other_file(path);
}

platform::Expected<std::vector<std::uint8_t>, std::string> encode_jpeg_to_memory(
    const Image& image, std::uint8_t quality) {
  ensure_vips();
  try {
    VipsBlob* blob = jpeg_blob(output_metadata(to_8bit(image.pixels)), quality);
    size_t len = 0;
    const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &len));
    std::vector<std::uint8_t> out(data, data + len);
    vips_area_unref(VIPS_AREA(blob));
    return out;
  } catch (const vips::VError& e) {
    return platform::Unexpected{verror_text(e)};
  }
}

int vips_threads_per_image() {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = std::min(hw, 4u);
  return static_cast<int>(std::clamp(hw / workers, 1u, 4u));
}

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef __GLIBC__
    // Picture buffers (tens of MiB) come straight from the system and go back to it when
    // freed. Left adaptive, glibc raises its threshold to the size of the first such
    // buffer freed and serves the next ones from the heap, which then stays resident:
    // decoding one HEIC would keep half as much again in memory.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    if (VIPS_INIT("quillmark") != 0) return;
    // Each image worker gets its share of the cores: the decoder then runs beside the
    // reducer and the encoder instead of one after the other.
    vips_concurrency_set(vips_threads_per_image());
    vips_cache_set_max(0);  // a re-read file must be read afresh
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        vips_log_handler, nullptr);
  });
}

const char* format_name(OutputFormat f) {
  switch (f) {
    case OutputFormat::Jpeg:
      return "Jpeg";
    case OutputFormat::Png:
      return "Png";
    case OutputFormat::Gif:
      return "Gif";
    case OutputFormat::Bmp:
      return "Bmp";
    case OutputFormat::WebP:
      return "WebP";
    case OutputFormat::Tiff:
      return "Tiff";
  }
  return "?";
}

std::string PassthroughReason::debug() const {
  switch (kind) {
    case Kind::ImageProcessingDisabled:
      return "ImageProcessingDisabled";
    case Kind::FileTooLarge:
      return "FileTooLarge { mb: " + std::to_string(mb) + ", cap_mb: " + std::to_string(cap_mb) +
             " }";
    case Kind::UnsupportedExt:
      return "UnsupportedExt";
    case Kind::SmallNonHeic:
      return "SmallNonHeic { bytes: " + std::to_string(bytes) + " }";
  }
  return "?";
}

std::string lower_extension(const std::string& name) {
  const fs::path p(name);
  if (!p.has_extension()) return "";
  std::string ext = p.extension().string().substr(1);
  if (!platform::valid_utf8(ext)) return "";
  return platform::to_lower_ascii(ext);
}

ProcessResult passthrough(const std::string& source, std::uint64_t size) {
  return ProcessResult{source, std::nullopt, size, false, false};
}

void log_passthrough(const std::string& source, const std::string& ext, std::uint64_t size,
                     const PassthroughReason& reason) {
  logging::info(kTarget, "image_processor passthrough",
                {{"path", logging::display(source)},
                 {"ext", ext},
                 {"size", size},
                 {"reason", reason.debug()}});
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t w, std::uint32_t h,
                                                   std::uint32_t max_w, std::uint32_t max_h) {
  const double sw = max_w ? static_cast<double>(max_w) / w : INFINITY;
  const double sh = max_h ? static_cast<double>(max_h) / h : INFINITY;
  const double s = std::min(sw, sh);
  if (!std::isfinite(s)) return {w, h};
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(v * s)));
  };
  return {side(w), side(h)};
}

Result<Image> decode_heic(const std::string& path) {
  ensure_heif();
  ensure_vips();
  if (!platform::valid_utf8(path)) return AppError::io(kIoUnspecified, "Non-UTF8 HEIC path");
  HeifCtx h;
  auto err = heif_context_read_from_file(h.ctx, path.c_str(), nullptr);
  if (err.code != heif_error_Ok)
    return AppError::internal(std::string("HEIC read: ") + err.message);
  err = heif_context_get_primary_image_handle(h.ctx, &h.handle);
  if (err.code != heif_error_Ok)
    return AppError::internal(std::string("HEIC primary handle: ") + err.message);
  QM_TRY(check_pixel_budget(static_cast<std::uint64_t>(heif_image_handle_get_width(h.handle)),
                            static_cast<std::uint64_t>(heif_image_handle_get_height(h.handle)),
                            "HEIC decode"));
  err = heif_decode_image(h.handle, &h.image, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          nullptr);
  if (err.code != heif_error_Ok)
    return AppError::internal(std::string("HEIC decode: ") + err.message);
  int stride = 0;
  const std::uint8_t* plane =
      heif_image_get_plane_readonly(h.image, heif_channel_interleaved, &stride);
  if (!plane) return AppError::internal("HEIC: no interleaved plane");
  const int w = heif_image_get_width(h.image, heif_channel_interleaved);
  const int hgt = heif_image_get_height(h.image, heif_channel_interleaved);
  if (w <= 0 || hgt <= 0 || stride < w * 3) return AppError::internal("HEIC: invalid RGB buffer");
  QM_TRY(check_pixel_budget(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(hgt),
                            "HEIC decode"));
  const std::size_t row = static_cast<std::size_t>(w) * 3;
  const std::size_t n = row * static_cast<std::size_t>(hgt);
  try {
    vips::VImage img;
    if (static_cast<std::size_t>(stride) == row) {
      // Rows without padding are used where libheif decoded them: the image owns the
      // decoded picture and releases it when the last image made from it goes.
      img = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(plane), n, w, hgt, 3,
                                          VIPS_FORMAT_UCHAR);
      g_signal_connect(img.get_image(), "postclose", G_CALLBACK(+[](VipsImage*, gpointer picture) {
                         heif_image_release(static_cast<heif_image*>(picture));
                       }),
                       h.image);
      h.image = nullptr;
    } else {
      auto* buf = static_cast<std::uint8_t*>(g_try_malloc(n));
      if (!buf) return AppError::internal("HEIC: invalid RGB buffer");
      for (int y = 0; y < hgt; ++y)
        std::memcpy(buf + y * row, plane + static_cast<std::size_t>(y) * stride, row);
      img = vips::VImage::new_from_memory_steal(buf, n, w, hgt, 3, VIPS_FORMAT_UCHAR);
    }
    img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // Keep the photo's own colour profile (wide-gamut photos need it).
    const auto type = heif_image_handle_get_color_profile_type(h.handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
      const size_t len = heif_image_handle_get_raw_color_profile_size(h.handle);
      std::vector<std::uint8_t> icc(len);
      if (len > 0 &&
          heif_image_handle_get_raw_color_profile(h.handle, icc.data()).code == heif_error_Ok)
        vips_image_set_blob_copy(img.get_image(), VIPS_META_ICC_NAME, icc.data(), len);
    }
    return Image{img};
  } catch (const vips::VError& e) {
    return AppError::internal("HEIC: invalid RGB buffer: " + verror_text(e));
  }
}

std::optional<std::uint16_t> exif_orientation(const std::string& path) {
  std::string why;
  auto ed = read_exif(path, &why);
  if (!ed) return std::nullopt;
  return orientation_entry(ed.get());
}

Result<void> auto_orient(Image& image, const std::string& path) {
  {
    std::ifstream f(path, std::ios::binary);
    if (!f)
      return AppError::io(kIoUnspecified,
                          "AutoOrient open " + quoted(path) + ": " +
                              std::error_code(errno, std::generic_category()).message());
  }
  std::string why;
  auto ed = read_exif(path, &why);
  if (!ed) return AppError::internal("AutoOrient read EXIF: " + why);
  const std::uint16_t o = orientation_entry(ed.get()).value_or(1);
  if (o < 2 || o > 8) return {};
  try {
    image.pixels = oriented(image.pixels, o).copy_memory();
  } catch (const vips::VError& err) {
    return AppError::internal("AutoOrient: " + verror_text(err));
  }
  return {};
}

Result<void> encode_image(const Image& image, const fs::path& output, OutputFormat format,
                          std::uint8_t jpeg_quality) {
  ensure_vips();
  // Outputs sit beside their source inside a backup folder, which anyone may have filled:
  // the file is written under a fresh unique name, never through a link planted there,
  // and renamed into place.
  auto tmp = platform::TempFile::create_beside(output, kTmpSuffix);
  if (!tmp) {
    fs::path shown = output;  // the name family: "<output>.<unique>.quillmark-tmp"
    shown += kTmpSuffix;
    return AppError::io(kIoUnspecified,
                        "Create " + quoted(shown.string()) + ": " + tmp.error().message());
  }
  VipsBlob* blob = nullptr;
  try {
    vips::VImage img = output_metadata(to_8bit(image.pixels));
    if (format == OutputFormat::Jpeg) {
      blob = jpeg_blob(img, jpeg_quality);
    } else {
      switch (format) {
        case OutputFormat::Png:
          blob = img.pngsave_buffer();
          break;
        case OutputFormat::Gif:
          blob = img.gifsave_buffer();
          break;
        case OutputFormat::Bmp:
          blob = img.magicksave_buffer(vips::VImage::option()->set("format", "bmp"));
          break;
        case OutputFormat::WebP:
          blob = img.webpsave_buffer();
          break;
        case OutputFormat::Tiff:
          blob = img.tiffsave_buffer();
          break;
        case OutputFormat::Jpeg:
          break;
      }
    }
  } catch (const vips::VError& e) {
    if (format == OutputFormat::Jpeg) return AppError::internal("JPEG encode: " + verror_text(e));
    return AppError::internal(std::string("Encode ") + format_name(format) + ": " + verror_text(e));
  }
  size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  auto written = tmp->write(std::string_view(static_cast<const char*>(data), len));
  vips_area_unref(VIPS_AREA(blob));
  if (!written)
    return AppError::io(kIoUnspecified,
                        "Flush " + quoted(tmp->path().string()) + ": " + written.error().message());
  const std::string tmp_text = tmp->path().string();
  if (auto r = tmp->commit(output, platform::Durability::Unflushed); !r) {
    return AppError::io(kIoUnspecified, "Rename " + quoted(tmp_text) + " -> " +
                                            quoted(output.string()) + ": " + r.error().message());
  }
  return {};
}

std::optional<std::pair<double, double>> exif_gps(const std::string& path) {
  // Most attachments are not pictures (voice notes, videos, documents): asking libvips to
  // open them costs a round of ImageMagick's format probing each, for no Exif at the end.
  const FileHead head = read_head(path);
  if (!may_carry_exif(head)) return std::nullopt;
  std::string why;
  auto ed = read_exif(path, head, &why);
  if (!ed) return std::nullopt;
  auto lat = gps_coordinate(ed.get(), static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE),
                            static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), 90.0);
  if (!lat) return std::nullopt;
  auto lon = gps_coordinate(ed.get(), static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE),
                            static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), 180.0);
  if (!lon) return std::nullopt;
  return std::make_pair(*lat, *lon);
}

Result<ProcessResult> process_image(const std::string& source, const std::string& name,
                                    const ProcessOptions& opts) {
  const fs::path src(source);
  std::error_code ec;
  if (!fs::exists(src, ec) || ec)
    return AppError::io(kIoUnspecified, "Source file not found: " + source);
  const auto size = fs::file_size(src, ec);
  if (ec) return AppError::io(kIoUnspecified, "Cannot stat " + source + ": " + ec.message());
  const std::string ext = lower_extension(name);
  const bool heic = ext == "heic" || ext == "heif";

  if (!heic) {
    auto pass = [&](PassthroughReason r) {
      log_passthrough(source, ext, size, r);
      return passthrough(source, size);
    };
    if (!opts.enabled) return pass({PassthroughReason::Kind::ImageProcessingDisabled});
    if (opts.max_mb != 0 && size > static_cast<std::uint64_t>(opts.max_mb) * kMiB) {
      logging::warn(kTarget, "Skipping large media file " + source + ": " +
                                 std::to_string(size / kMiB) + "MB > " +
                                 std::to_string(opts.max_mb) +
                                 "MB (passthrough — original file uploaded as-is)");
      return pass({PassthroughReason::Kind::FileTooLarge, size / kMiB, opts.max_mb});
    }
    if (!choose_output(src, ext, false)) return pass({PassthroughReason::Kind::UnsupportedExt});
    if (size < kMiB) return pass({PassthroughReason::Kind::SmallNonHeic, 0, 0, size});
  }

  const OutputChoice out = *choose_output(src, ext, heic);
  const std::string out_text = platform::utf8_lossy(out.path.string());

  // A copy at least as new as its source, and not empty, is still current. Only a
  // regular file counts: a link planted under the copy's name is never sent for it.
  {
    std::error_code e1, e2, e3;
    const bool regular = fs::symlink_status(out.path, e1).type() == fs::file_type::regular;
    const auto out_time = fs::last_write_time(out.path, e1);
    const auto src_time = fs::last_write_time(src, e2);
    const auto out_size = fs::file_size(out.path, e3);
    if (regular && !e1 && !e2 && !e3 && out_size != 0 && out_time >= src_time) {
      logging::debug(kTarget, "Reusing cached optimized output for " + source + ": " +
                                  std::to_string(out_size) + " bytes");
      return ProcessResult{out_text, std::string(out.mime), out_size, true, heic};
    }
  }

  // libvips starts only here, for a picture really prepared: a run that sends its files
  // as they are never pays for its start-up.
  ensure_vips();
  // Nothing full-size is kept: a JPEG, PNG … is read line by line straight into the
  // reducer, a HEIC reduced from the one picture libheif decoded, and only the reduced
  // picture is turned to its Exif orientation (HEIC comes turned from libheif).
  Image img;
  std::uint16_t orientation = 1;
  if (heic) {
    img = QM_TRY(decode_heic(source));
  } else {
    img.pixels = QM_TRY(open_other_file(source, VIPS_ACCESS_SEQUENTIAL));
    std::string why;
    ExifPtr ed;
    try {
      ed = read_exif(image_exif_block(img.pixels, &why), &why);
    } catch (const vips::VError& e) {
      why = verror_text(e);
    }
    if (ed) {
      orientation = orientation_entry(ed.get()).value_or(1);
    } else {
      logging::debug(kTarget, "EXIF AutoOrient skipped for " + source + ": " +
                                  AppError::internal("AutoOrient read EXIF: " + why).fmt());
    }
  }

  const auto w = static_cast<std::uint32_t>(img.width());
  const auto h = static_cast<std::uint32_t>(img.height());
  // The box holds the picture as it is seen, after its orientation is applied.
  const bool turned = quarter_turn(orientation);
  const std::uint32_t seen_w = turned ? h : w, seen_h = turned ? w : h;
  try {
    if ((opts.max_width != 0 && seen_w > opts.max_width) ||
        (opts.max_height != 0 && seen_h > opts.max_height)) {
      const auto [nw, nh] = fit_within(seen_w, seen_h, opts.max_width, opts.max_height);
      const std::uint32_t tw = turned ? nh : nw, th = turned ? nw : nh;
      auto resized = img.pixels.reduce(static_cast<double>(w) / tw, static_cast<double>(h) / th,
                                       vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
      // Rounding inside the reducer may leave one pixel over; cut to the exact box.
      if (static_cast<std::uint32_t>(resized.width()) != tw ||
          static_cast<std::uint32_t>(resized.height()) != th)
        resized = resized.crop(0, 0, std::min<int>(resized.width(), tw),
                               std::min<int>(resized.height(), th));
      img.pixels = resized;
      logging::debug(kTarget, "Resized " + source + ": " + std::to_string(seen_w) + "x" +
                                  std::to_string(seen_h) + " -> " + std::to_string(nw) + "x" +
                                  std::to_string(nh));
    }
    // Turning needs the whole picture: the reduced one is made in memory first.
    if (orientation >= 2 && orientation <= 8)
      img.pixels = oriented(img.pixels.copy_memory(), orientation);
  } catch (const vips::VError& e) {
    return AppError::internal("Resize " + source + ": " + verror_text(e));
  }

  if (out.path.has_parent_path()) {
    if (auto made = platform::create_private_dirs(out.path.parent_path()); !made)
      return AppError::io(kIoUnspecified, "Create output dir: " + made.error().message());
  }
  QM_TRY(encode_image(img, out.path, out.format, opts.jpeg_quality));
  std::uint64_t out_size = size;
  if (auto s = fs::file_size(out.path, ec); !ec) out_size = s;
  return ProcessResult{out_text, std::string(out.mime), out_size, true, heic};
}

}  // namespace qm::media
