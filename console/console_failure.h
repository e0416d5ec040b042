// ConsoleFailure: what a failed console check yields, and ConsoleStatus, the
// value every check hands back to its caller.
//
// A failure carries the condition code that the failed operation left and
// the location of the check that found it; its kind and message follow from
// the code. A check returns a ConsoleStatus that the caller must look at: the
// run returns at the first failed one, and its outermost frame writes the
// report and gives kExitConsoleFailure. Nothing on the way handles it.
//
// This file knows nothing of the channels; console_channel.h builds on it.

#ifndef PHONEBOOK_CONSOLE_CONSOLE_FAILURE_H_
#define PHONEBOOK_CONSOLE_CONSOLE_FAILURE_H_

#include <cstdint>
#include <string_view>

#include "console/short_text.h"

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
  constexpr ConsoleFailure(std::uint16_t code, CheckSite location)
      : code_(code), location_(location) {}

  // "EInOutError" for the codes of the input/output table, else "Exception".
  std::string_view kind() const;
  // The table's message, or "Unknown Run-Time error : " and the code in
  // decimal, at least three digits.
  ShortText message() const;
  // The location as the report prints it: eight upper-case hex digits.
  ShortText location_digits() const;

 private:
  std::uint16_t code_;
  CheckSite location_;
};

// The outcome of a console check: ok, or the failure that it found. Being
// [[nodiscard]], a check whose outcome is dropped does not build under the
// strict presets.
class [[nodiscard]] ConsoleStatus {
 public:
  static constexpr ConsoleStatus Ok() { return ConsoleStatus(); }
  // NOLINTNEXTLINE(google-explicit-constructor): a check returns its failure as the status
  constexpr ConsoleStatus(ConsoleFailure failure) : failure_(failure), failed_(true) {}

  constexpr bool ok() const { return !failed_; }
  // Only for a status that is not ok.
  constexpr const ConsoleFailure& failure() const { return failure_; }

 private:
  constexpr ConsoleStatus() : failure_(0, 0) {}

  ConsoleFailure failure_;
  bool failed_ = false;
};

}  // namespace phonebook

#endif  // PHONEBOOK_CONSOLE_CONSOLE_FAILURE_H_
