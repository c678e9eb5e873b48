#pragma once
// The web interface embedded in the program: each file stored Brotli-compressed,
// looked up by its path ("/index.html", "/assets/...").
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell {

struct EmbeddedAsset {
  const char* path;
  const unsigned char* br;  // Brotli stream
  std::size_t br_size;
  std::size_t size;  // decompressed
};

struct AssetTable {
  const EmbeddedAsset* items;
  std::size_t count;
  // 'sha256-<base64>' of each script of "/index.html", computed at build time.
  const char* const* script_hashes;
  std::size_t hash_count;
};

// The table generated at build time from ui/dist (or the placeholder page).
const AssetTable& embedded_assets();

// "/" means "/index.html". nullptr when absent.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);
// The decompressed bytes; nullopt when the stored stream is damaged.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);
// Brotli helpers, also used by tests.
std::optional<std::string> brotli_decompress(std::string_view data, std::size_t expected_size);

// Content type by file extension ("application/octet-stream" when unknown).
std::string_view content_type_for(std::string_view path);
// True when an Accept-Encoding header value accepts "br" (q=0 refuses it).
bool accepts_brotli(std::string_view accept_encoding);

}  // namespace qm::shell
