#include "console/console_failure.h"

#include <cstring>

#include "console/console_channel.h"

namespace phonebook {
namespace {

constexpr std::string_view kInOutErrorKind = "EInOutError";
constexpr std::string_view kOtherKind = "Exception";

struct KnownCondition {
  std::uint16_t code;
  std::string_view message;
};

constexpr KnownCondition kKnownConditions[] = {
    {2, "File not found"},
    {3, "Invalid filename"},
    {4, "Too many open files"},
    {5, "Access denied"},
    {6, "Invalid file handle"},
    {15, "Invalid drive specified"},
    {100, "Read past end of file"},
    {101, "Disk Full"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid input"},
};

constexpr std::string_view kUnknownPrefix = "Unknown Run-Time error : ";

// Appends `value` in decimal, with leading zeros up to three digits.
std::size_t FormatCode(std::uint16_t value, char* out) {
  char digits[5];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value = static_cast<std::uint16_t>(value / 10);
  } while (value != 0);
  while (count < 3) digits[count++] = '0';
  for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

void FormatLocation(CheckSite location, char out[8]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = kHex[location & 0xF];
    location >>= 4;
  }
}

}  // namespace

std::uint16_t ConditionFromReadError(std::uint32_t platform_error) {
  if (platform_error >= 1 && platform_error <= 18) {
    return static_cast<std::uint16_t>(platform_error);
  }
  if (platform_error >= 19 && platform_error <= 31) {
    return static_cast<std::uint16_t>(platform_error + 131);
  }
  switch (platform_error) {
    case 32:   // sharing violation
    case 145:  // directory not empty
    case 183:  // already exists
      return 5;
    case 112:  // disk full
      return kConditionDiskFull;
    default:
      break;
  }
  auto code = static_cast<std::uint16_t>(platform_error & 0xFFFF);
  // An error whose low half is zero must not read as success, which would
  // silently turn a failed read into the end of input.
  return code != 0 ? code : 0xFFFF;
}

// Codes outside the table, including those that the run-time numbering
// shares with faults of other kinds (1, 200 to 234, ...), all read as the
// plain unknown error: a console read never is an arithmetic or memory fault.
ConsoleFailure::ConsoleFailure(std::uint16_t code, CheckSite location)
    : code_(code), location_(location), kind_(kOtherKind) {
  for (const KnownCondition& known : kKnownConditions) {
    if (known.code == code) {
      kind_ = kInOutErrorKind;
      std::memcpy(message_, known.message.data(), known.message.size());
      message_length_ = static_cast<std::uint8_t>(known.message.size());
      return;
    }
  }
  std::memcpy(message_, kUnknownPrefix.data(), kUnknownPrefix.size());
  message_length_ = static_cast<std::uint8_t>(kUnknownPrefix.size() +
                                              FormatCode(code, message_ + kUnknownPrefix.size()));
}

void WriteFailureReport(Console& console, const ConsoleFailure& failure) {
  char location[8];
  FormatLocation(failure.location(), location);
  const std::string_view digits(location, sizeof location);
  OutputChannel& report = console.report();

  console.Write(report, "An unhandled exception occurred at $");
  console.Write(report, digits);
  console.Write(report, " :");
  console.EndLine(report);
  if (console.IoCondition() != 0) return;

  console.Write(report, failure.kind());
  console.Write(report, " : ");
  console.Write(report, failure.message());
  console.EndLine(report);
  if (console.IoCondition() != 0) return;

  console.Write(report, "  $");
  console.Write(report, digits);
  console.EndLine(report);
  if (console.IoCondition() != 0) return;

  console.EndLine(report);
}

}  // namespace phonebook
