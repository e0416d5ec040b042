// The lookup run: the program's one flow. It asks for a name, captures the
// reply, searches the book, answers when an entry matches, and gives the exit
// status. A failed console operation ends it with the failure report.

#ifndef PHONEBOOK_LOOKUP_LOOKUP_RUN_H_
#define PHONEBOOK_LOOKUP_LOOKUP_RUN_H_

#include "console/console_failure.h"
#include "platform/platform.h"

namespace phonebook {

// Each console check of the run, with its own fixed location, which the
// failure report prints: listed once in the program's sources, here, as
// CHECK(name, location), in the order the run meets them (the tests give
// each location again as a literal). Every name below is a CheckSite constant,
// and lookup_run.cpp holds every location in this list against the others:
// no two may be the same.
#define PHONEBOOK_RUN_CHECKS(CHECK)     \
  CHECK(kCheckPromptText, 0x0040150A)   \
  CHECK(kCheckPromptEnd, 0x00401519)    \
  CHECK(kCheckCapture, 0x0040153E)      \
  CHECK(kCheckDiscard, 0x0040154D)      \
  CHECK(kCheckGotItText, 0x004015A3)    \
  CHECK(kCheckGotItEnd, 0x004015B2)     \
  CHECK(kCheckNamePrefix, 0x004015D4)   \
  CHECK(kCheckNameReply, 0x004015EE)    \
  CHECK(kCheckNameSuffix, 0x00401608)   \
  CHECK(kCheckNameEnd, 0x00401617)      \
  CHECK(kCheckNumberPrefix, 0x00401639) \
  CHECK(kCheckNumberValue, 0x0040165B)  \
  CHECK(kCheckNumberEnd, 0x0040166A)

#define PHONEBOOK_DECLARE_CHECK(name, location) inline constexpr CheckSite name = location;
PHONEBOOK_RUN_CHECKS(PHONEBOOK_DECLARE_CHECK)
#undef PHONEBOOK_DECLARE_CHECK

// Runs one lookup on the platform's standard handles and returns the exit
// status: kExitOk after a normal run, found or not, and kExitConsoleFailure
// after a failed console operation (with the report written as far as the
// console allows). Ignores any command-line arguments by taking none.
int RunLookup(Platform& platform);

}  // namespace phonebook

#endif  // PHONEBOOK_LOOKUP_LOOKUP_RUN_H_
