// The Windows backend: the console's standard handles, the collation of the
// user's default locale and ExitProcess. Windows error codes are the numbering the core
// reads, so they pass through unchanged.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace phonebook {
namespace {

static_assert(kErrorGenFailure == ERROR_GEN_FAILURE && kErrorBrokenPipe == ERROR_BROKEN_PIPE &&
                  kErrorInvalidHandle == ERROR_INVALID_HANDLE && kErrorDiskFull == ERROR_DISK_FULL,
              "the platform layer's error names are the system's own codes");

// A failed call always carries an error code across the seam, where 0 would
// read as success.
std::uint32_t LastError() {
  const DWORD error = GetLastError();
  return error != 0 ? static_cast<std::uint32_t>(error) : kErrorGenFailure;
}

class Win32Platform final : public Platform {
 public:
  // The handles are taken as the process was given them, unchecked: an
  // invalid one makes its first read or write fail, and that is reported.
  Win32Platform()
      : input_(GetStdHandle(STD_INPUT_HANDLE)), output_(GetStdHandle(STD_OUTPUT_HANDLE)) {}

  Transfer ReadInput(void* buffer, std::uint32_t size) override {
    DWORD got = 0;
    if (ReadFile(input_, buffer, size, &got, nullptr)) return {got, 0};
    return {0, LastError()};
  }

  Transfer WriteOutput(const void* data, std::uint32_t size) override {
    DWORD written = 0;
    if (WriteFile(output_, data, size, &written, nullptr)) return {written, 0};
    return {written, LastError()};
  }

  bool OutputConsoleCodePage(std::uint32_t* code_page) override {
    DWORD mode = 0;
    if (!GetConsoleMode(output_, &mode)) return false;
    *code_page = GetConsoleOutputCP();
    return true;
  }

  int CompareText(const char* a, std::size_t a_length, const char* b,
                  std::size_t b_length) override {
    // A short text has at most 255 bytes; a longer run is outside the
    // contract and is never narrowed into the call's int lengths.
    if (a_length > kMaxComparedLength || b_length > kMaxComparedLength) return kCompareFailed;
    return CompareStringA(LOCALE_USER_DEFAULT, 0, a, static_cast<int>(a_length), b,
                          static_cast<int>(b_length));
  }

  [[noreturn]] void EndProcess(int status) override { ExitProcess(static_cast<UINT>(status)); }

 private:
  HANDLE input_;
  HANDLE output_;
};

}  // namespace

Platform& DefaultPlatform() {
  static Win32Platform platform;
  return platform;
}

}  // namespace phonebook
