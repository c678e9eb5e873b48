// libFuzzer target: what the update host sends: the manifest, and minisign keys and
// signatures. Any text is read or refused with an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/minisign.h"
#include "shell/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::parse_update_manifest(text, "1.1.7");
  (void)shell::parse_minisign_public_key(text);
  (void)shell::parse_minisign_signature(text);
  (void)shell::base64_decode(text);
  return 0;
}
