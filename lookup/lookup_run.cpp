#include "lookup/lookup_run.h"

#include <csetjmp>
#include <cstdint>

#include "console/console_channel.h"
#include "lookup/book.h"
#include "lookup/exit_status.h"

namespace phonebook {
namespace {

constexpr CheckSite kCheckSites[] = {
    kCheckPromptText,   kCheckPromptEnd,   kCheckCapture,   kCheckDiscard,    kCheckGotItText,
    kCheckGotItEnd,     kCheckNamePrefix,  kCheckNameReply, kCheckNameSuffix, kCheckNameEnd,
    kCheckNumberPrefix, kCheckNumberValue, kCheckNumberEnd,
};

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

// The run's own values, one instance each for the whole run.
struct RunState {
  ShortText SearchName;
  std::int16_t Position = 0;
  bool Found = false;
};

void Run(Console& console, Platform& platform, RunState& run) {
  WriteLine(console, {{"Enter the name to search for", kCheckPromptText}}, kCheckPromptEnd);
  ReadReply(console, run.SearchName, kCheckCapture, kCheckDiscard);

  run.Position = 0;
  run.Found = false;
  if (std::optional<std::int16_t> row = FindName(platform, run.SearchName)) {
    run.Position = *row;
    run.Found = true;
    WriteLine(console, {{"got it!", kCheckGotItText}}, kCheckGotItEnd);
  } else {
    run.Position = BookSize;
  }

  if (run.Found) {
    WriteLine(console,
              {{"The name ", kCheckNamePrefix},
               {run.SearchName.view(), kCheckNameReply},
               {" is in the book", kCheckNameSuffix}},
              kCheckNameEnd);
    WriteLine(console,
              {{"The number is ", kCheckNumberPrefix},
               {BookNumbers[run.Position].view(), kCheckNumberValue}},
              kCheckNumberEnd);
  }
}

// The run's outermost frame, where a raised failure lands. Nothing in the run
// handles a console failure; this frame reports it and gives the failure
// status. Everything the run changes lives in the caller's frame, so nothing
// local to this one changes between setjmp and the jump back.
[[gnu::noinline]] int GuardedRun(Console& console, Platform& platform, RunState& run) {
  if (setjmp(console.failure_exit()) != 0) {
    WriteFailureReport(console, console.raised());
    return kExitConsoleFailure;
  }
  Run(console, platform, run);
  FinishConsole(console);
  return kExitOk;
}

}  // namespace

int RunLookup(Platform& platform) {
  Console console(platform);
  RunState run;
  return GuardedRun(console, platform, run);
}

}  // namespace phonebook
