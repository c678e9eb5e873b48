// libFuzzer target: message text from arbitrary attributedBody bytes must never crash,
// read out of bounds or return text that isn't valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "parse/attributed_body.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> blob(data, size);
  auto text = qm::parse::decode(blob);
  if (text && (text->empty() || !qm::platform::valid_utf8(*text))) std::abort();
  auto strict = qm::parse::decode_typedstream(blob);
  if (strict && !qm::platform::valid_utf8(*strict)) std::abort();
  if (size <= 250) {
    (void)qm::parse::score_candidate({reinterpret_cast<const char*>(data), size});
  }
  return 0;
}
