#include "lookup/lookup_run.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "console/console_channel.h"
#include "console/console_failure.h"
#include "console/short_text.h"
#include "lookup/book.h"
#include "lookup/exit_status.h"
#include "platform/platform.h"

namespace phonebook {
namespace {

#define PHONEBOOK_CHECK_LOCATION(name, location) location,
constexpr CheckSite kCheckSites[] = {PHONEBOOK_RUN_CHECKS(PHONEBOOK_CHECK_LOCATION)};
#undef PHONEBOOK_CHECK_LOCATION

constexpr bool AllDistinct() {
  constexpr auto kCount = sizeof kCheckSites / sizeof kCheckSites[0];
  for (std::size_t i = 0; i < kCount; ++i) {
    for (std::size_t j = i + 1; j < kCount; ++j) {
      if (kCheckSites[i] == kCheckSites[j]) return false;
    }
  }
  return true;
}
static_assert(AllDistinct(), "every check site needs its own location");

// The three run values are locals: nothing but this one run reads them. A
// failed check ends it with that status, and the report is left to the
// outermost frame.
ConsoleStatus Run(Console& console, Platform& platform) {
  ShortText SearchName;
  std::int16_t Position = 0;
  bool Found = false;

  if (ConsoleStatus status =
          WriteLine(console, {{"Enter the name to search for", kCheckPromptText}}, kCheckPromptEnd);
      !status.ok()) {
    return status;
  }
  if (ConsoleStatus status = ReadReply(console, SearchName, kCheckCapture, kCheckDiscard);
      !status.ok()) {
    return status;
  }

  if (std::optional<std::int16_t> row = FindName(platform, SearchName)) {
    Position = *row;
    Found = true;
    if (ConsoleStatus status = WriteLine(console, {{"got it!", kCheckGotItText}}, kCheckGotItEnd);
        !status.ok()) {
      return status;
    }
  }

  if (!Found) return ConsoleStatus::Ok();
  if (ConsoleStatus status = WriteLine(console,
                                       {{"The name ", kCheckNamePrefix},
                                        {SearchName.view(), kCheckNameReply},
                                        {" is in the book", kCheckNameSuffix}},
                                       kCheckNameEnd);
      !status.ok()) {
    return status;
  }
  return WriteLine(
      console,
      {{"The number is ", kCheckNumberPrefix}, {BookNumbers[Position].view(), kCheckNumberValue}},
      kCheckNumberEnd);
}

}  // namespace

// The run's outermost frame: nothing in the run handles a console failure,
// so this frame reports it and gives the failure status.
int RunLookup(Platform& platform) {
  Console console(platform);
  if (const ConsoleStatus status = Run(console, platform); !status.ok()) {
    WriteFailureReport(console, status.failure());
    return kExitConsoleFailure;
  }
  FinishConsole(console);
  return kExitOk;
}

}  // namespace phonebook
