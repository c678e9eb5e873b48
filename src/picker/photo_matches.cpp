#include "picker/photo_matches.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace qm::picker {

namespace {

// a + b held at the 64-bit limits: a message dated near them still has its window.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::min()
               : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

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
                               std::make_pair(add_saturating(m, -tolerance), std::size_t{0}));
    const std::int64_t last = add_saturating(m, tolerance);
    std::optional<std::size_t> best;
    for (; it != photos.end() && it->first <= last; ++it) {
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
