#include "picker/photo_matches.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::picker {
namespace {

TEST(PhotoMatches, EachMessageClaimsTheNearestFreePhotoWithinTheTolerance) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> messages, photos;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"30 s away is not a match", {1000}, {1030, 970}, 0},
      {"20 s away is (both ends inclusive)", {1000}, {1020}, 1},
      {"two messages, one photo: claimed once", {1000, 1000}, {1000}, 1},
      {"two messages, two photos", {1000, 1001}, {1000, 1001}, 2},
      {"no messages", {}, {1000}, 0},
      {"no photos", {1000}, {}, 0},
      // Greedy in message order: the first message takes the nearer photo, the second
      // the one left, even where another pairing would match more.
      {"greedy, not a maximum matching", {1010, 1025}, {1015, 1000}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(count_photo_matches(c.messages, c.photos, 20), c.want) << c.name;
}

TEST(PhotoMatches, TimesAtThe64BitLimitsStillMatchWithinTheTolerance) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t message, photo;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"the largest time, a photo just before", kMax, kMax - 5, 1},
      {"the largest time, a photo at it", kMax, kMax, 1},
      {"the largest time, a photo far before", kMax, 1000, 0},
      {"the smallest time, a photo just after", kMin, kMin + 5, 1},
      {"the smallest time, a photo at it", kMin, kMin, 1},
      {"the smallest time, a photo far after", kMin, 1000, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(count_photo_matches({c.message}, {c.photo}, 20), c.want) << c.name;
}

TEST(PhotoMatches, OnATieTheEarlierPhotoOfTheListWins) {
  // The photo 5 s after comes first in the list: it is taken, so the one 5 s before is
  // left for a message that only it can match.
  EXPECT_EQ(count_photo_matches({1000, 990}, {1005, 995}, 5), 2);
  EXPECT_EQ(count_photo_matches({1000, 990}, {995, 1005}, 5), 1);
}

}  // namespace
}  // namespace qm::picker
