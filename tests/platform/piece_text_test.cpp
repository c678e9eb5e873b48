#include "platform/piece_text.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

std::string joined(const std::vector<std::string_view>& views) {
  std::string out;
  for (auto v : views) out.append(v);
  return out;
}

// A range of the text read through its pieces is that range of the text, across the
// seams between pieces too, and names no byte outside it.
TEST(PieceText, ARangeIsReadThroughThePieces) {
  PieceText t;
  std::string whole;
  for (char c = 'a'; c <= 'f'; ++c) {
    const std::string part(3000, c);  // the first piece holds 4 KiB: seams fall inside
    t.append(part);
    whole += part;
  }
  ASSERT_GT(t.pieces().size(), 1u);
  struct Case {
    std::size_t from, to;
  };
  const std::size_t seam = t.pieces()[0].size();
  for (const Case c :
       {Case{0, whole.size()}, Case{0, 0}, Case{10, 20}, Case{seam - 5, seam + 5},
        Case{seam, seam + 1}, Case{seam - 1, seam}, Case{whole.size() - 3, whole.size()},
        Case{100, whole.size() + 50}, Case{whole.size(), whole.size() + 1}}) {
    SCOPED_TRACE(std::to_string(c.from) + ", " + std::to_string(c.to));
    const auto views = t.pieces(c.from, c.to);
    const std::size_t to = std::min(c.to, whole.size());
    EXPECT_EQ(joined(views), c.from < to ? whole.substr(c.from, to - c.from) : "");
    for (auto v : views) EXPECT_FALSE(v.empty());
  }
}

}  // namespace
}  // namespace qm::platform
