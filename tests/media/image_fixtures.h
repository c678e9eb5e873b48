#pragma once
// Small generated images for the image-preparation tests: noise (so files are large
// enough to be processed), two-tone pictures whose orientation can be checked, and
// Exif blocks with chosen orientation and GPS entries built with libexif.
#include <libexif/exif-data.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media/image_processor.h"

namespace qm::test {

// A 3-band picture: left half dark, right half bright, with noise on top so encoders
// cannot shrink it much.
inline vips::VImage two_tone(int w, int h, double noise = 40) {
  media::ensure_vips();
  auto x = vips::VImage::xyz(w, h).extract_band(0);
  auto base = (x < (w / 2)).ifthenelse(40, 215);
  auto n = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", noise)) - 128;
  auto img = (base + n).cast(VIPS_FORMAT_UCHAR);
  return img.bandjoin(img).bandjoin(img).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

struct GpsSpec {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lat;  // rationals
  std::optional<std::string> lat_ref;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> lon;
  std::optional<std::string> lon_ref;
};

// An Exif block ("Exif\0\0" + TIFF) with the given orientation and GPS entries.
inline std::vector<std::uint8_t> make_exif(std::optional<std::uint16_t> orientation,
                                           const std::optional<GpsSpec>& gps) {
  ExifData* ed = exif_data_new();
  exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
  ExifMem* mem = exif_mem_new_default();
  auto add = [&](ExifIfd ifd, ExifTag tag, ExifFormat fmt, unsigned components, const void* bytes,
                 unsigned size) {
    ExifEntry* e = exif_entry_new_mem(mem);
    e->data = static_cast<unsigned char*>(exif_mem_alloc(mem, size));
    std::memcpy(e->data, bytes, size);
    e->size = size;
    e->tag = tag;
    e->format = fmt;
    e->components = components;
    exif_content_add_entry(ed->ifd[ifd], e);
    exif_entry_unref(e);
  };
  if (orientation) {
    unsigned char b[2];
    exif_set_short(b, EXIF_BYTE_ORDER_INTEL, *orientation);
    add(EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1, b, 2);
  }
  if (gps) {
    auto rationals = [&](ExifTag tag,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& v) {
      if (v.empty()) return;
      std::vector<unsigned char> b(8 * v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        exif_set_rational(b.data() + 8 * i, EXIF_BYTE_ORDER_INTEL,
                          ExifRational{v[i].first, v[i].second});
      add(EXIF_IFD_GPS, tag, EXIF_FORMAT_RATIONAL, static_cast<unsigned>(v.size()), b.data(),
          static_cast<unsigned>(b.size()));
    };
    auto ascii = [&](ExifTag tag, const std::optional<std::string>& s) {
      if (!s) return;
      std::string z = *s;
      z.push_back('\0');
      add(EXIF_IFD_GPS, tag, EXIF_FORMAT_ASCII, static_cast<unsigned>(z.size()), z.data(),
          static_cast<unsigned>(z.size()));
    };
    ascii(static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), gps->lat_ref);
    rationals(static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), gps->lat);
    ascii(static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), gps->lon_ref);
    rationals(static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE), gps->lon);
  }
  unsigned char* buf = nullptr;
  unsigned int size = 0;
  exif_data_save_data(ed, &buf, &size);
  std::vector<std::uint8_t> out(buf, buf + size);
  free(buf);
  exif_mem_unref(mem);
  exif_data_unref(ed);
  return out;
}

inline void save(vips::VImage img, const std::filesystem::path& p,
                 const std::vector<std::uint8_t>& exif = {}, int quality = 95) {
  img = img.copy();
  if (!exif.empty())
    vips_image_set_blob_copy(img.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
  const std::string ext = p.extension().string();
  if (ext == ".png" || ext == ".PNG") {
    img.pngsave(p.c_str());
  } else {
    img.jpegsave(p.c_str(), vips::VImage::option()->set("Q", quality));
  }
}

// Appends bytes after the image data until the file is exactly `size` bytes long.
inline void pad_to(const std::filesystem::path& p, std::uint64_t size) {
  const auto now = std::filesystem::file_size(p);
  if (now > size) throw std::runtime_error("fixture already larger than wanted");
  std::ofstream f(p, std::ios::binary | std::ios::app);
  std::string fill(size - now, '\0');
  f.write(fill.data(), static_cast<std::streamsize>(fill.size()));
}

}  // namespace qm::test
