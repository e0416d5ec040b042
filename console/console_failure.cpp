#include "console/console_failure.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "console/short_text.h"
#include "platform/platform.h"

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

ShortText DecimalCode(std::uint16_t value) {
  char text[6];  // 65535 at the most, and the terminator
  const int length = std::snprintf(text, sizeof text, "%03u", static_cast<unsigned>(value));
  return ShortText(std::string_view(text, static_cast<std::size_t>(length)));
}

const KnownCondition* FindKnown(std::uint16_t code) {
  for (const KnownCondition& known : kKnownConditions) {
    if (known.code == code) return &known;
  }
  return nullptr;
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
    case kErrorSharingViolation:
    case kErrorDirNotEmpty:
    case kErrorAlreadyExists:
      return 5;
    case kErrorDiskFull:
      return kConditionDiskFull;
    default:
      break;
  }
  auto code = static_cast<std::uint16_t>(platform_error & 0xFFFF);
  // An error whose low half is zero must not read as success, which would
  // silently turn a failed read into the end of input.
  return code != 0 ? code : 0xFFFF;
}

// Every code outside the table reads as the plain unknown error with its
// number: among them 1 (invalid function) and the read errors that pipes
// give (232, 233, 234).
std::string_view ConsoleFailure::kind() const {
  return FindKnown(code_) != nullptr ? kInOutErrorKind : kOtherKind;
}

ShortText ConsoleFailure::message() const {
  if (const KnownCondition* known = FindKnown(code_)) return ShortText(known->message);
  ShortText text(kUnknownPrefix);
  text.append(DecimalCode(code_).view());  // 30 characters at the most
  return text;
}

ShortText ConsoleFailure::location_digits() const {
  char digits[9];  // eight digits and the terminator
  static_cast<void>(
      std::snprintf(digits, sizeof digits, "%08lX", static_cast<unsigned long>(location_)));
  return ShortText(std::string_view(digits, 8));
}

}  // namespace phonebook
