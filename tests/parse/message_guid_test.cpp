#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "parse/models.h"

namespace qm::parse {
namespace {

// Every GUID must read back byte for byte: the ledger and the upload key messages by it.
TEST(MessageGuid, ReadsBackExactlyTheTextItWasMadeFrom) {
  struct Case {
    std::string text;
    bool compact;
  };
  const Case cases[] = {
      {"828DD365-5EB5-4EED-8FD0-5944A35E626B", true},
      {"828dd365-5eb5-4eed-8fd0-5944a35e626b", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"12345678-9012-3456-7890-123456789012", true},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
      // Mixed letter case cannot be written back from bytes alone.
      {"828dd365-5EB5-4EED-8FD0-5944A35E626B", false},
      {"828DD365-5EB5-4EED-8FD0-5944A35E626", false},    // 35 characters
      {"828DD365-5EB5-4EED-8FD0-5944A35E626BB", false},  // 37 characters
      {"828DD3655-EB5-4EED-8FD0-5944A35E626B", false},   // dash moved
      {"828DD365-5EB5-4EED-8FD0-5944A35E626G", false},   // not hex
      {"828DD365-5EB5-4EED-8FD0_5944A35E626B", false},   // not a dash
      {"p:0/828DD365-5EB5-4EED-8FD0-5944A35E626B", false},
      {"g2", false},
      {"", false},
      {std::string("828DD365-5EB5-4EED-8FD0-5944A35E6\0"
                   "6B",
                   36),
       false},
      {"\xC3\xA9t\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const MessageGuid g(c.text);
    EXPECT_EQ(g.str(), c.text);
    EXPECT_EQ(static_cast<std::string>(g), c.text);
    EXPECT_EQ(g.is_uuid(), c.compact);
    EXPECT_TRUE(g == c.text);
    EXPECT_FALSE(g == c.text + "x");
    EXPECT_TRUE(g == MessageGuid(c.text));

    MessageGuid copy(g);
    EXPECT_EQ(copy.str(), c.text);
    MessageGuid moved(std::move(copy));
    EXPECT_EQ(moved.str(), c.text);
    MessageGuid assigned("other");
    assigned = moved;
    EXPECT_EQ(assigned.str(), c.text);
    assigned = std::string_view("replaced");
    EXPECT_EQ(assigned.str(), "replaced");
    assigned = std::move(moved);
    EXPECT_EQ(assigned.str(), c.text);
  }
}

TEST(MessageGuid, CaseAndFormTellGuidsApart) {
  const MessageGuid upper("828DD365-5EB5-4EED-8FD0-5944A35E626B");
  const MessageGuid lower("828dd365-5eb5-4eed-8fd0-5944a35e626b");
  EXPECT_FALSE(upper == lower);
  EXPECT_FALSE(upper == lower.str());
  EXPECT_FALSE(MessageGuid("g2") == upper);
  // Held in a parsed message as the reader stores it.
  MessageDto m;
  m.guid = std::optional<std::string>("g2");
  EXPECT_EQ(m.guid, "g2");
  m.guid.emplace("828DD365-5EB5-4EED-8FD0-5944A35E626B");
  EXPECT_EQ(m.guid, std::optional<std::string>("828DD365-5EB5-4EED-8FD0-5944A35E626B"));
}

}  // namespace
}  // namespace qm::parse
