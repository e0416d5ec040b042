// ConsoleFailure: what a failed console check raises, and the four-line report
// that ends a run after one.
//
// A failure carries the condition code that the failed operation left, the
// location of the check that found it, and the kind and message that the code
// stands for. Raising one abandons the run: control leaves every frame of the
// run at once for the run's outermost frame, which writes the report and ends
// the process with kExitConsoleFailure. Nothing on the way handles it.

#ifndef PHONEBOOK_CONSOLE_CONSOLE_FAILURE_H_
#define PHONEBOOK_CONSOLE_CONSOLE_FAILURE_H_

#include <cstdint>
#include <string_view>

namespace phonebook {

// The fixed location of one console check in the run, printed in the report
// as eight upper-case hexadecimal digits.
using CheckSite = std::uint32_t;

// Condition codes the channels set themselves.
inline constexpr std::uint16_t kConditionDiskFull = 101;  // every failed delivery

// The condition code a failed read of standard input leaves, from the
// platform's error number. Never 0: a failure always stays a failure.
std::uint16_t ConditionFromReadError(std::uint32_t platform_error);

class ConsoleFailure {
 public:
  ConsoleFailure() : ConsoleFailure(0, 0) {}
  ConsoleFailure(std::uint16_t code, CheckSite location);

  std::uint16_t code() const { return code_; }
  CheckSite location() const { return location_; }
  std::string_view kind() const { return kind_; }
  std::string_view message() const { return std::string_view(message_, message_length_); }

 private:
  std::uint16_t code_;
  CheckSite location_;
  std::string_view kind_;
  // Long enough for "Unknown Run-Time error : 65535" and every table message.
  char message_[40];
  std::uint8_t message_length_ = 0;
};

class Console;

// Writes the four report lines for `failure` on the console's report channel,
// each delivered when complete; stops at the first delivery that fails and
// leaves that condition pending.
void WriteFailureReport(Console& console, const ConsoleFailure& failure);

}  // namespace phonebook

#endif  // PHONEBOOK_CONSOLE_CONSOLE_FAILURE_H_
