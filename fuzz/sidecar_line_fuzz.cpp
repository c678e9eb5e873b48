// libFuzzer target: one line of sidecar output. Its redacted copy, which goes to the
// logs, must stay valid UTF-8 and hold no UDID or serial number; read as JSON, every
// answer reader of the sidecar's protocol must refuse or accept it without crashing.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/models.h"
#include "device/sidecar.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {
const RE2& udid() {
  static const RE2 re("[0-9a-fA-F]{40}");
  return re;
}
const RE2& serial() {
  static const RE2 re(R"((?i)serial(?:number|num|no)?\s*[:=]\s*[A-Z0-9]{10,14})");
  return re;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Lines reach the redaction with invalid bytes already replaced.
  const std::string line = platform::utf8_lossy(raw);
  const std::string red = device::sidecar::sanitize_sidecar_line(line);
  if (!platform::valid_utf8(red)) std::abort();
  if (RE2::PartialMatch(red, udid()) || RE2::PartialMatch(red, serial())) std::abort();

  auto json = platform::parse_json_strict(raw);
  if (!json) return 0;
  (void)device::DeviceRecord::from_json(*json);
  (void)device::CheckEnvResult::from_json(*json);
  (void)device::ListResult::from_json(*json);
  (void)device::PairResult::from_json(*json);
  (void)device::ValidatePairResult::from_json(*json);
  (void)device::BackupEvent::from_json(*json);
  return 0;
}
