#pragma once
// What the service's date windows (its ranges, as the stand-in lists them) say of one
// chat at one time, for tests of what a run closes.
#include <string>
#include <vector>

#include "platform/time.h"

namespace qm::test {

struct ClosedOver {
  std::vector<std::string> windows;  // the chat's complete windows holding the time
  bool others_closed = false;        // another chat has a complete window
};

// `ranges`: the stand-in's list of ranges (any JSON type of nlohmann's).
template <class Json>
ClosedOver closed_over(const Json& ranges, const std::string& chat, platform::UtcTime t) {
  ClosedOver out;
  for (const auto& range : ranges) {
    if (range["status"] != "complete") continue;
    if (range["chatRef"] != chat) {
      out.others_closed = true;
      continue;
    }
    const auto from =
        range["targetFrom"].is_null()
            ? platform::UtcTime::min()
            : *platform::parse_rfc3339(range["targetFrom"].template get<std::string>());
    const auto to = *platform::parse_rfc3339(range["targetTo"].template get<std::string>());
    if (from <= t && t < to) out.windows.push_back(range.dump());
  }
  return out;
}

}  // namespace qm::test
