/*
 * Independent helpers that share no state: they probe a locale, split the command line, turn a
 * label into a test name and throw on a failed system call.
 */
#include "tests/support.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace phonebook {

bool HaveLocale(const char* name) {
  locale_t locale = newlocale(LC_COLLATE_MASK, name, static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) {
    // Being non-fatal, this marks the running test as failed but still lets the return below give
    // the caller false.
    EXPECT_EQ(getenv("PHONEBOOK_REQUIRE_LOCALES"), nullptr)
        << name << " is required here but cannot be loaded";
    return false;
  }
  freelocale(locale);
  return true;
}

bool CommandUnderTest(int argc, char** argv, std::string* target,
                      std::vector<std::string>* command) {
  const std::string kTargetFlag = "--target=";
  int first = 1;
  // Searching back from position 0 can match only at the start, so this is a prefix test.
  if (first < argc && std::string(argv[first]).rfind(kTargetFlag, 0) == 0) {
    *target = std::string(argv[first++]).substr(kTargetFlag.size());
  }
  if (first < argc && std::string(argv[first]) == "--") ++first;
  for (int i = first; i < argc; ++i) command->emplace_back(argv[i]);
  if (!command->empty() || GTEST_FLAG_GET(list_tests)) return true;
  static_cast<void>(std::fprintf(
      stderr, "usage: %s [gtest flags] [--target=NAME] [--] COMMAND [ARGS...]\n", argv[0]));
  return false;
}

std::string TestName(std::string_view name) {
  std::string test;
  for (const char c : name) {
    // Passing a negative char to isalnum would be undefined, hence the cast.
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      test += c;
    } else if (!test.empty() && test.back() != '_') {
      // For "a, b" the comma adds "_" and the space adds nothing, giving "a_b"; "a-b" gives the
      // same name.
      test += '_';
    }
  }
  while (!test.empty() && test.back() == '_') test.pop_back();
  return test;
}

void Fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace phonebook
