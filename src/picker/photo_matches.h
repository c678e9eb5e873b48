#pragma once
// Pictures that would be announced twice: a new photo of the library taken within a
// few seconds of a new image message is most likely the same picture.
#include <cstdint>
#include <vector>

namespace qm::picker {

// Greedy in the order of `message_times`: each message time claims the unclaimed photo
// nearest to it within `tolerance` seconds (inclusive; the earlier photo of the list on
// a tie). Returns how many photos were claimed. Times are Unix seconds.
std::uint64_t count_photo_matches(const std::vector<std::int64_t>& message_times,
                                  const std::vector<std::int64_t>& photo_times,
                                  std::int64_t tolerance);

}  // namespace qm::picker
