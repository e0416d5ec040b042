/*
 * Finds a reply's row in the book by a linear scan, leaving equality wholly to the platform's
 * collation rather than comparing bytes.
 */
#include "lookup/book.h"

#include <cstdint>
#include <optional>

#include "console/short_text.h"
#include "platform/platform.h"

namespace phonebook {

bool SameName(Platform& platform, const ShortText& entry, const ShortText& reply) {
  // A failed comparison gives 0 - 2 = -2, so it counts as a mismatch and the scan goes on.
  const int order =
      platform.CompareText(entry.data(), entry.size(), reply.data(), reply.size()) - kCompareEqual;
  return order == 0;
}

std::optional<std::int16_t> FindName(Platform& platform, const ShortText& reply) {
  for (std::int16_t position = 0; position < BookSize; ++position) {
    if (SameName(platform, BookNames[position], reply)) return position;
  }
  return std::nullopt;
}

}  // namespace phonebook
