// What the tests that drive a program share: the command under test from
// their command line, whether a locale can be loaded here, the names of
// their parameterised tests, and how a helper reports a failed system call.

#ifndef PHONEBOOK_TESTS_SUPPORT_H_
#define PHONEBOOK_TESTS_SUPPORT_H_

#include <errno.h>

#include <string>
#include <string_view>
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

// A test's name made from a case's or row's name: its letters and digits,
// each run of anything else one "_", none at either end.
std::string TestName(std::string_view name);

// Throws std::runtime_error for `what`, with the system's reason for the
// error number `error` (errno at the call by default).
[[noreturn]] void Fail(const std::string& what, int error = errno);

}  // namespace phonebook

#endif  // PHONEBOOK_TESTS_SUPPORT_H_
