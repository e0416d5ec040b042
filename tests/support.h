// What the tests that drive a program share: the command under test from
// their command line, and whether a locale can be loaded here.

#ifndef PHONEBOOK_TESTS_SUPPORT_H_
#define PHONEBOOK_TESTS_SUPPORT_H_

#include <string>
#include <vector>

namespace phonebook {

// The English locale that the collation cases need.
inline constexpr const char* kEnglish = "en_US.UTF-8";

// True when the collation of locale `name` can be loaded. Where the tests
// must collate under every locale they name (PHONEBOOK_REQUIRE_LOCALES is
// set, as CI sets it), one that cannot be loaded also fails the test.
bool HaveLocale(const char* name);

// What follows GoogleTest's own flags (after testing::InitGoogleTest):
// [--target=NAME] [--] COMMAND [ARGS...], COMMAND being the program under
// test and any leading words it needs (an emulator). Fills `target` (left
// as it is without the flag) and `command`. A run that only lists the tests
// needs no command. Otherwise false, after a usage line on stderr.
bool CommandUnderTest(int argc, char** argv, std::string* target,
                      std::vector<std::string>* command);

}  // namespace phonebook

#endif  // PHONEBOOK_TESTS_SUPPORT_H_
