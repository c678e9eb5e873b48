#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/text.h"

namespace qm::shell {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (std::size_t i = 0; i < table.count; ++i)
    if (path == table.items[i].path) return &table.items[i];
  return nullptr;
}

std::optional<std::string> brotli_decompress(std::string_view data, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t size = expected_size;
  // One spare byte would be needed to notice a stream longer than announced; the
  // decoder reports that as an error instead because the buffer is exact.
  const auto rc =
      BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != expected_size) return std::nullopt;
  return out;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  return brotli_decompress(std::string_view(reinterpret_cast<const char*>(asset.br), asset.br_size),
                           asset.size);
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string ext = platform::to_lower_ascii(path.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

bool accepts_brotli(std::string_view header) {
  std::size_t pos = 0;
  while (pos <= header.size()) {
    std::size_t end = header.find(',', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(pos, end - pos);
    pos = end + 1;
    const auto semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    coding = platform::trim_ascii(coding);
    if (coding != "br" && coding != "BR" && coding != "Br") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = platform::trim_ascii(item.substr(semi + 1));
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      const std::string q(platform::trim_ascii(params.substr(2)));
      return std::strtod(q.c_str(), nullptr) > 0.0;
    }
    return true;
  }
  return false;
}

}  // namespace qm::shell
