#include "media/hevc_decoder.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace qm::media {

namespace {

// Above libheif's own libde265 decoder (100), so libheif picks this one for HEVC.
constexpr int kPriority = 200;

constexpr const char* kSuccess = "Success";
constexpr const char* kNoData = "HEVC data ends inside a NAL unit";
constexpr const char* kNoPicture = "HEVC data holds no picture";
constexpr const char* kMixedDepth = "Channels with different number of bits per pixel";
constexpr const char* kBadSize = "HEVC picture of invalid size";

struct Decoder {
  de265_decoder_context* ctx = nullptr;
  bool strict = false;
};

heif_error ok() {
  return {heif_error_Ok, heif_suberror_Unspecified, kSuccess};
}

const char* plugin_name() {
  return "libde265 HEVC decoder, threaded";
}

void init_plugin() {
  de265_init();
}

void deinit_plugin() {
  de265_free();
}

int does_support_format(heif_compression_format format) {
  return format == heif_compression_HEVC ? kPriority : 0;
}

heif_error new_decoder(void** out) {
  auto* d = new Decoder;
  d->ctx = de265_new_decoder();
  de265_start_worker_threads(d->ctx, hevc_decoding_threads());
  *out = d;
  return ok();
}

void free_decoder(void* raw) {
  auto* d = static_cast<Decoder*>(raw);
  de265_free_decoder(d->ctx);
  delete d;
}

void set_strict_decoding(void* raw, int flag) {
  static_cast<Decoder*>(raw)->strict = flag != 0;
}

// libheif hands the parameter sets and the picture as NAL units, each after a 4-byte
// big-endian length.
heif_error push_data(void* raw, const void* data, size_t size) {
  auto* d = static_cast<Decoder*>(raw);
  const auto* p = static_cast<const std::uint8_t*>(data);
  size_t at = 0;
  while (at < size) {
    if (size - at < 4) return {heif_error_Decoder_plugin_error, heif_suberror_End_of_data, kNoData};
    const std::uint32_t n = (std::uint32_t(p[at]) << 24) | (std::uint32_t(p[at + 1]) << 16) |
                            (std::uint32_t(p[at + 2]) << 8) | std::uint32_t(p[at + 3]);
    at += 4;
    if (n > size - at) return {heif_error_Decoder_plugin_error, heif_suberror_End_of_data, kNoData};
    de265_push_NAL(d->ctx, p + at, static_cast<int>(n), 0, nullptr);
    at += n;
  }
  return ok();
}

// The decoded picture's planes, copied into a libheif image, with the colour description
// the bitstream carries.
heif_error to_heif_image(const Decoder& d, const de265_image* pic, heif_image** out) {
  const bool mono = de265_get_chroma_format(pic) == de265_chroma_mono;
  heif_error err = heif_image_create(
      de265_get_image_width(pic, 0), de265_get_image_height(pic, 0),
      mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
      // libde265's chroma numbering is libheif's (mono 0, 4:2:0 1, 4:2:2 2, 4:4:4 3).
      static_cast<heif_chroma>(de265_get_chroma_format(pic)), out);
  if (err.code != heif_error_Ok) return err;
  static constexpr heif_channel kPlanes[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const int bpp = de265_get_bits_per_pixel(pic, 0);
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    auto fail = [&](heif_error e) {
      heif_image_release(*out);
      *out = nullptr;
      return e;
    };
    if (de265_get_bits_per_pixel(pic, c) != bpp)
      return fail({heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
                   kMixedDepth});
    int src_stride = 0;
    const std::uint8_t* src = de265_get_image_plane(pic, c, &src_stride);
    const int w = de265_get_image_width(pic, c);
    const int h = de265_get_image_height(pic, c);
    if (w <= 0 || h <= 0 || !src)
      return fail({heif_error_Decoder_plugin_error, heif_suberror_Invalid_image_size, kBadSize});
    err = heif_image_add_plane(*out, kPlanes[c], w, h, bpp);
    if (err.code != heif_error_Ok) return fail(err);
    int dst_stride = 0;
    std::uint8_t* dst = heif_image_get_plane(*out, kPlanes[c], &dst_stride);
    const size_t row = static_cast<size_t>(w) * static_cast<size_t>((bpp + 7) / 8);
    for (int y = 0; y < h; ++y)
      std::memcpy(dst + static_cast<size_t>(y) * dst_stride,
                  src + static_cast<size_t>(y) * src_stride, row);
  }
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  auto describe = [&](heif_error e) {
    if (e.code == heif_error_Ok) return true;
    if (d.strict) return false;
    heif_image_add_decoding_warning(*out, e);
    return true;
  };
  const bool described =
      describe(heif_nclx_color_profile_set_color_primaries(
          nclx, static_cast<std::uint16_t>(de265_get_image_colour_primaries(pic)))) &&
      describe(heif_nclx_color_profile_set_transfer_characteristics(
          nclx, static_cast<std::uint16_t>(de265_get_image_transfer_characteristics(pic)))) &&
      describe(heif_nclx_color_profile_set_matrix_coefficients(
          nclx, static_cast<std::uint16_t>(de265_get_image_matrix_coefficients(pic))));
  if (!described) {
    heif_nclx_color_profile_free(nclx);
    heif_image_release(*out);
    *out = nullptr;
    return {heif_error_Decoder_plugin_error, heif_suberror_Unknown_NCLX_color_primaries,
            "Unknown colour description in the HEVC data"};
  }
  nclx->full_range_flag = static_cast<std::uint8_t>(de265_get_image_full_range_flag(pic) != 0);
  heif_image_set_nclx_color_profile(*out, nclx);
  heif_nclx_color_profile_free(nclx);
  return ok();
}

heif_error decode_image(void* raw, heif_image** out) {
  auto* d = static_cast<Decoder*>(raw);
  *out = nullptr;
  de265_flush_data(d->ctx);
  int more = 0;
  do {
    more = 0;
    if (de265_decode(d->ctx, &more) != DE265_OK) break;
    if (const de265_image* pic = de265_get_next_picture(d->ctx)) {
      // A later picture replaces an earlier one, as in libheif's own decoder.
      if (*out) heif_image_release(*out);
      *out = nullptr;
      const heif_error err = to_heif_image(*d, pic, out);
      de265_release_next_picture(d->ctx);
      if (err.code != heif_error_Ok) return err;
    }
  } while (more);
  if (!*out) return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, kNoPicture};
  return ok();
}

const heif_decoder_plugin kPlugin = {
    3,
    plugin_name,
    init_plugin,
    deinit_plugin,
    does_support_format,
    new_decoder,
    free_decoder,
    push_data,
    decode_image,
    set_strict_decoding,
    "quillmark-libde265",
};

}  // namespace

int hevc_decoding_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp<unsigned>(hw, 1, 4));
}

void ensure_heif() {
  static std::once_flag once;
  std::call_once(once, [] {
    heif_init(nullptr);
    heif_register_decoder_plugin(&kPlugin);
    // Hands libheif's plugins their clean-up when the process ends.
    std::atexit([] { heif_deinit(); });
  });
}

}  // namespace qm::media
