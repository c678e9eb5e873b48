#include "upload/texts_ahead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::upload {
namespace {

// Conversations of `sizes[i]` messages whose text names them; `fail` gives an error.
struct Source {
  std::vector<std::uint64_t> sizes;
  std::size_t fail = SIZE_MAX;
  ConversationSource view() {
    ConversationSource s;
    s.count = sizes.size();
    s.message_count = [this](std::size_t i) { return sizes[i]; };
    s.serialize = [this](std::size_t i) -> Result<std::string> {
      if (i == fail) return AppError::parse("conversation " + std::to_string(i));
      return "{\"c\":" + std::to_string(i) + "}";
    };
    return s;
  }
};

TEST(TextsAhead, HandsOutEveryTextInOrderWhateverTheBudget) {
  struct Case {
    const char* name;
    std::size_t begin, end;
    std::size_t threads;
    std::uint64_t budget;
  };
  const std::vector<Case> cases = {
      {"one thread", 0, 40, 1, 20'000},        {"several threads", 0, 40, 4, 20'000},
      {"a range", 7, 33, 3, 20'000},           {"budget below one conversation", 0, 40, 4, 5},
      {"a single conversation", 12, 13, 4, 1}, {"nothing", 5, 5, 4, 10}};
  for (const Case& c : cases) {
    Source src;
    for (std::size_t i = 0; i < 40; ++i) src.sizes.push_back(10 + i % 7);
    const ConversationSource view = src.view();
    std::vector<std::string> got;
    {
      TextsAhead ahead(view, c.begin, c.end, c.threads, c.budget);
      for (std::size_t i = c.begin; i < c.end; ++i) got.push_back(ahead.next().value());
    }
    std::vector<std::string> want;
    for (std::size_t i = c.begin; i < c.end; ++i) want.push_back(view.serialize(i).value());
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(TextsAhead, AFailedTextComesAtItsPlaceAndAnEarlyStopEndsTheThreads) {
  Source src;
  src.sizes.assign(30, 1);
  src.fail = 4;
  const ConversationSource view = src.view();
  TextsAhead ahead(view, 0, 30, 3, 20'000);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(ahead.next().has_value()) << i;
  auto failed = ahead.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "conversation 4");
  // The reader stops here; leaving the scope must not wait for texts never read.
}

}  // namespace
}  // namespace qm::upload
