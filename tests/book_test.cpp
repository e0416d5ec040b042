// The book and the match rule, on the fake platform's byte-order collation.

#include "lookup/book.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "console/short_text.h"
#include "tests/fake_platform.h"

namespace phonebook {
namespace {

// Looks up names through FindName and SameName and checks both the answer and the comparisons made
// to reach it, which the fake platform records in compared(). The lookup tests build a new
// platform for each name, so the count starts at zero and equals the number of rows examined.
TEST(FindName, EveryRowIsFoundWithItsNumber) {
  const struct {
    const char* name;
    std::int16_t position;
    const char* number;
  } rows[] = {
      {"Bexo", 0, "555-6783"},   {"Corvadel", 1, "555-0199"}, {"Drelk", 2, "555-9974"},
      {"Fennow", 3, "555-2377"}, {"Gluin", 4, "555-7772"},    {"Tazu", 5, "555-1716"},
  };
  for (const auto& row : rows) {
    FakePlatform platform;
    std::optional<std::int16_t> found = FindName(platform, ShortText(row.name));
    ASSERT_TRUE(found.has_value()) << row.name;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): ASSERT_TRUE above returns on an empty one
    const std::int16_t position = *found;
    EXPECT_EQ(position, row.position) << row.name;
    EXPECT_EQ(BookNumbers[position].view(), row.number) << row.name;
    // Rows are examined in book order and none after the match.
    EXPECT_EQ(platform.compared().size(), static_cast<std::size_t>(row.position + 1)) << row.name;
  }
}

TEST(FindName, RepliesThatNameNoRow) {
  // The explicit lengths 8 and 7 keep the NUL in the reply; built from the bare literal, both
  // would be "Fennow" and match row 3. The last reply is 6 + 249 = 255 characters long.
  const std::string replies[] = {
      "fennow",
      "FENNOW",
      " Fennow",
      "Fennow ",
      "Corv",
      "Fennowx",
      "",
      std::string("Fennow\0x", 8),
      std::string("Fennow\0", 7),
      "Fennow" + std::string(249, 'x'),
  };
  for (const std::string& reply : replies) {
    FakePlatform platform;
    EXPECT_FALSE(FindName(platform, ShortText(reply)).has_value()) << '"' << reply << '"';
    // Without a match all six rows are compared, even for the empty reply.
    EXPECT_EQ(platform.compared().size(), 6u) << '"' << reply << '"';
  }
}

TEST(SameName, EntryFirstReplySecondWithExactLengths) {
  FakePlatform platform;
  // Length 4 carries the bytes from the NUL on into the comparison.
  const std::string reply("Fe\0w", 4);
  SameName(platform, BookNames[3], ShortText(reply));
  ASSERT_EQ(platform.compared().size(), 1u);
  EXPECT_EQ(platform.compared()[0].first, "Fennow");
  EXPECT_EQ(platform.compared()[0].second, reply);
}

TEST(SameName, FailedComparisonIsNoMatch) {
  FakePlatform platform;
  platform.FailComparisons();
  // The texts are equal, so only the failed comparison can prevent a match.
  EXPECT_FALSE(SameName(platform, BookNames[3], ShortText("Fennow")));
  EXPECT_FALSE(FindName(platform, ShortText("Fennow")).has_value());
}

}  // namespace
}  // namespace phonebook
