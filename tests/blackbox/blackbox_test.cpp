// Black-box tests: the built program, run the way a user runs it, through real
// pipes, files, devices and closed handles, with its bytes compared exactly.
//
// Usage: blackbox_test [gtest flags] [--target=NAME] [--] COMMAND [ARGS...]
// COMMAND is the program under test and any leading words it needs (an
// emulator, for instance), so the same cases run against every build.
// --target names the build when some cases cannot be set up for it; those
// are skipped by name, with the reason printed.

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lookup/lookup_run.h"
#include "tests/blackbox/child.h"

namespace phonebook::blackbox {
namespace {

std::vector<std::string> g_command;
std::string g_target = "posix";
constexpr int kTimeoutSeconds = 60;

struct Skip {
  const char* target;
  const char* name;
  const char* reason;
};

const Skip kSkips[] = {
    {"wine", "closed standard input",
     "a closed descriptor 0 is not a closed Windows handle: Wine hands the program a standard "
     "input handle on which ReadFile fails with error 1 (Unknown Run-Time error : 001)"},
};

const Skip* SkipFor(const char* name) {
  for (const Skip& skip : kSkips) {
    if (g_target == skip.target && std::string(name) == skip.name) return &skip;
  }
  return nullptr;
}

const std::string kPrompt = "Enter the name to search for\r\n";

std::string Found(const std::string& reply, const std::string& number) {
  return kPrompt + "got it!\r\nThe name " + reply + " is in the book\r\nThe number is " + number +
         "\r\n";
}

std::string Report(CheckSite site, const std::string& line2) {
  char location[9];
  std::snprintf(location, sizeof location, "%08X", static_cast<unsigned>(site));
  return std::string("An unhandled exception occurred at $") + location + " :\r\n" + line2 +
         "\r\n  $" + location + "\r\n\r\n";
}

struct Case {
  const char* name;
  ChildSpec spec;
  std::string out;
  int status;
};

std::string Describe(const Case& c, const ChildResult& got) {
  std::string text = std::string(c.name) + " (stderr: \"" + got.err + "\"";
  if (got.signal != 0) text += ", killed by signal " + std::to_string(got.signal);
  if (got.timed_out) text += ", timed out";
  return text + ")";
}

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    if (const Skip* skip = SkipFor(c.name)) {
      std::printf("[ SKIPPED  ] case \"%s\" on %s: %s\n", c.name, skip->target, skip->reason);
      continue;
    }
    ChildResult got = RunChild(g_command, c.spec, kTimeoutSeconds);
    EXPECT_EQ(got.out, c.out) << Describe(c, got);
    EXPECT_EQ(got.exit_status, c.status) << Describe(c, got);
    EXPECT_EQ(got.err, "") << Describe(c, got);
    EXPECT_FALSE(got.timed_out) << Describe(c, got);
  }
}

ChildSpec Piped(std::string input) { return {{}, {}, Stdin::kPipe, std::move(input), Stdout::kPipe}; }

TEST(Blackbox, Lookups) {
  RunCases({
      {"found", Piped("Fennow\r\n"), Found("Fennow", "555-2377"), 0},
      {"first row, LF end", Piped("Bexo\n"), Found("Bexo", "555-6783"), 0},
      {"last row, no line end", Piped("Tazu"), Found("Tazu", "555-1716"), 0},
      {"not found", Piped("Nobody\r\n"), kPrompt, 0},
      {"case counts", Piped("fennow\r\n"), kPrompt, 0},
      {"trailing space", Piped("Fennow \r\n"), kPrompt, 0},
      {"embedded NUL", Piped(std::string("Fennow\0x\r\n", 10)), kPrompt, 0},
      {"empty pipe", Piped(""), kPrompt, 0},
      {"only the first line counts", Piped("\r\nFennow\r\n"), kPrompt, 0},
      {"long line is cut to 255", Piped("Fennow" + std::string(400, 'w') + "\r\n"), kPrompt, 0},
  });
}

TEST(Blackbox, FilesAndArguments) {
  RunCases({
      {"empty file", {{}, {}, Stdin::kFile, "", Stdout::kPipe}, kPrompt, 0},
      {"input file", {{}, {}, Stdin::kFile, "Gluin\r\nTazu\r\n", Stdout::kPipe},
       Found("Gluin", "555-7772"), 0},
      {"output file", {{}, {}, Stdin::kPipe, "Drelk\r\n", Stdout::kFile},
       Found("Drelk", "555-9974"), 0},
      {"arguments change nothing",
       {{"Tazu", "--help", "-v", "/?"}, {}, Stdin::kPipe, "Fennow\r\n", Stdout::kPipe},
       Found("Fennow", "555-2377"), 0},
      {"arguments do not answer",
       {{"Fennow"}, {}, Stdin::kPipe, "", Stdout::kPipe}, kPrompt, 0},
  });
}

TEST(Blackbox, ConsoleFailures) {
  RunCases({
      {"closed standard input", {{}, {}, Stdin::kClosed, "", Stdout::kPipe},
       kPrompt + Report(kCheckCapture, "EInOutError : Invalid file handle"), 217},
      {"standard output refuses writes", {{}, {}, Stdin::kPipe, "Fennow\r\n", Stdout::kFull}, "",
       217},
  });
}

bool HaveLocale(const char* name) {
  locale_t locale = newlocale(LC_COLLATE_MASK, name, static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  freelocale(locale);
  return true;
}

ChildSpec InLocale(const char* locale, std::string input) {
  return {{}, {{"LC_ALL", locale}}, Stdin::kPipe, std::move(input), Stdout::kPipe};
}

TEST(Blackbox, Locales) {
  const char* kEnglish = "en_US.UTF-8";
  if (!HaveLocale(kEnglish)) GTEST_SKIP() << kEnglish << " is not installed here";
  const std::string nul_reply("Fennow\0x\r\n", 10);
  RunCases({
      {"English UTF-8", InLocale(kEnglish, "Fennow\r\n"), Found("Fennow", "555-2377"), 0},
      {"English UTF-8, case counts", InLocale(kEnglish, "FENNOW\r\n"), kPrompt, 0},
      {"English UTF-8, embedded NUL", InLocale(kEnglish, nul_reply), kPrompt, 0},
      {"C.UTF-8", InLocale("C.UTF-8", "Corvadel\r\n"), Found("Corvadel", "555-0199"), 0},
      {"C, embedded NUL", InLocale("C", nul_reply), kPrompt, 0},
      {"nonexistent locale", InLocale("xx_NOWHERE.UTF-8", "Fennow\r\n"),
       Found("Fennow", "555-2377"), 0},
      {"nonexistent locale, embedded NUL", InLocale("xx_NOWHERE.UTF-8", nul_reply), kPrompt, 0},
  });
}

}  // namespace
}  // namespace phonebook::blackbox

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int first = 1;
  const std::string kTargetFlag = "--target=";
  if (first < argc && std::string(argv[first]).rfind(kTargetFlag, 0) == 0) {
    phonebook::blackbox::g_target = std::string(argv[first++]).substr(kTargetFlag.size());
  }
  if (first < argc && std::string(argv[first]) == "--") ++first;
  for (int i = first; i < argc; ++i) phonebook::blackbox::g_command.emplace_back(argv[i]);
  if (phonebook::blackbox::g_command.empty()) {
    std::fprintf(stderr, "usage: %s [gtest flags] [--target=NAME] [--] COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
