#include "picker/photo_matches.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qm::picker {

std::uint64_t count_photo_matches(const std::vector<std::int64_t>& message_times,
                                  const std::vector<std::int64_t>& photo_times,
                                  std::int64_t tolerance) {
  std::vector<std::pair<std::int64_t, std::size_t>> photos;
  photos.reserve(photo_times.size());
  for (std::size_t i = 0; i < photo_times.size(); ++i) photos.emplace_back(photo_times[i], i);
  std::sort(photos.begin(), photos.end());
  std::vector<bool> used(photos.size(), false);
  std::uint64_t matched = 0;
  for (std::int64_t m : message_times) {
    auto it = std::lower_bound(photos.begin(), photos.end(),
                               std::make_pair(m - tolerance, std::size_t{0}));
    std::optional<std::size_t> best;
    for (; it != photos.end() && it->first <= m + tolerance; ++it) {
      const std::size_t k = static_cast<std::size_t>(it - photos.begin());
      if (used[k]) continue;
      const auto diff = [&](std::size_t j) {
        return photos[j].first > m ? photos[j].first - m : m - photos[j].first;
      };
      if (!best || diff(k) < diff(*best) ||
          (diff(k) == diff(*best) && photos[k].second < photos[*best].second)) {
        best = k;
      }
    }
    if (best) {
      used[*best] = true;
      ++matched;
    }
  }
  return matched;
}

}  // namespace qm::picker
