// The lookup run: the program's one flow. It asks for a name, captures the
// reply, searches the book, answers when an entry matches, and gives the exit
// status. A failed console operation ends it with the failure report.

#ifndef PHONEBOOK_LOOKUP_LOOKUP_RUN_H_
#define PHONEBOOK_LOOKUP_LOOKUP_RUN_H_

#include "console/console_failure.h"
#include "platform/platform.h"

namespace phonebook {

// Each console check of the run has its own fixed location, which the failure
// report prints; no two are the same.
inline constexpr CheckSite kCheckPromptText = 0x0040150A;
inline constexpr CheckSite kCheckPromptEnd = 0x00401519;
inline constexpr CheckSite kCheckCapture = 0x0040153E;
inline constexpr CheckSite kCheckDiscard = 0x0040154D;
inline constexpr CheckSite kCheckGotItText = 0x004015A3;
inline constexpr CheckSite kCheckGotItEnd = 0x004015B2;
inline constexpr CheckSite kCheckNamePrefix = 0x004015D4;
inline constexpr CheckSite kCheckNameReply = 0x004015EE;
inline constexpr CheckSite kCheckNameSuffix = 0x00401608;
inline constexpr CheckSite kCheckNameEnd = 0x00401617;
inline constexpr CheckSite kCheckNumberPrefix = 0x00401639;
inline constexpr CheckSite kCheckNumberValue = 0x0040165B;
inline constexpr CheckSite kCheckNumberEnd = 0x0040166A;

// Runs one lookup on the platform's standard handles and returns the exit
// status: kExitOk after a normal run, found or not, and kExitConsoleFailure
// after a failed console operation (with the report written as far as the
// console allows). Ignores any command-line arguments by taking none.
int RunLookup(Platform& platform);

}  // namespace phonebook

#endif  // PHONEBOOK_LOOKUP_LOOKUP_RUN_H_
