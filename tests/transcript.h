// What the program writes, spelled out for the tests: the prompt, the three
// lines of a found name, and the four-line failure report.

#ifndef PHONEBOOK_TESTS_TRANSCRIPT_H_
#define PHONEBOOK_TESTS_TRANSCRIPT_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace phonebook::transcript {

inline const std::string kPrompt = "Enter the name to search for\r\n";

// The three lines that answer a found `reply`, without the prompt.
inline std::string Answer(const std::string& reply, const std::string& number) {
  return "got it!\r\nThe name " + reply + " is in the book\r\nThe number is " + number + "\r\n";
}

inline std::string FoundRun(const std::string& reply, const std::string& number) {
  return kPrompt + Answer(reply, number);
}

// The failure report for a check at `location`, with `line2` as its kind and
// message line.
inline std::string Report(std::uint32_t location, const std::string& line2) {
  char digits[9];
  static_cast<void>(std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(location)));
  return std::string("An unhandled exception occurred at $") + digits + " :\r\n" + line2 +
         "\r\n  $" + digits + "\r\n\r\n";
}

}  // namespace phonebook::transcript

#endif  // PHONEBOOK_TESTS_TRANSCRIPT_H_
