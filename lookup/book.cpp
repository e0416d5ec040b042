#include "lookup/book.h"

#include "platform/platform.h"

namespace phonebook {

bool SameName(Platform& platform, const ShortText& entry, const ShortText& reply) {
  // Subtracting the collation's "equal" gives -1, 0 or 1 for an answer and
  // -2 for a failed call; only 0 is a match.
  int order =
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
