// libFuzzer target: the strict JSON reader must reject or accept any text without
// crashing, and what it accepts must write back and read again to the same value. Any
// bytes, written as a JSON string by the direct writer, must come out as dump_json
// writes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string direct;
  qm::platform::append_json_string(direct, text);
  if (direct != qm::platform::dump_json(qm::platform::Json(std::string(text)))) std::abort();
  auto parsed = qm::platform::parse_json_strict(text);
  if (!parsed) return 0;
  std::string written = qm::platform::dump_json(*parsed);
  auto again = qm::platform::parse_json_strict(written);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
