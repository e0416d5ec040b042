// The telephone book: six entries fixed when the program is built, held as two
// parallel tables (entry k of BookNumbers belongs to entry k of BookNames; the
// position is the only link), and the rule by which a reply names an entry.

#ifndef PHONEBOOK_LOOKUP_BOOK_H_
#define PHONEBOOK_LOOKUP_BOOK_H_

#include <cstdint>
#include <optional>

#include "console/short_text.h"
#include "platform/platform.h"

namespace phonebook {

inline constexpr std::int16_t BookSize = 6;

inline constexpr ShortText BookNames[BookSize] = {
    "Bexo", "Corvadel", "Drelk", "Fennow", "Gluin", "Tazu",
};

inline constexpr ShortText BookNumbers[BookSize] = {
    "555-6783", "555-0199", "555-9974", "555-2377", "555-7772", "555-1716",
};

// True when the platform's collation under the user's default locale, with
// no options, finds `entry` and `reply` equal. Both are passed whole, NUL
// bytes included (which bytes weigh is the collation's matter); a failed
// comparison is no match.
bool SameName(Platform& platform, const ShortText& entry, const ShortText& reply);

// The position (0 for row 1) of the first row whose name is the same name as
// `reply`, examining rows in book order and none after a match; nothing when
// no row matches.
std::optional<std::int16_t> FindName(Platform& platform, const ShortText& reply);

}  // namespace phonebook

#endif  // PHONEBOOK_LOOKUP_BOOK_H_
