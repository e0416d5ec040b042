// The platform layer: the few operating-system services the program needs,
// behind one interface so that the core never sees a native handle, errno or
// GetLastError().
//
// Errors cross this seam in one numbering, the Windows system error codes
// (2 file not found, 5 access denied, 6 invalid handle, 109 broken pipe,
// 112 disk full, ...). The Windows backend passes its own errors through,
// and gives error 31 for a failed call that leaves no error code; the POSIX
// backend translates errno into that numbering in one function
// (PlatformError, platform_posix.h), and gives error 31 for a write that
// takes nothing without an errno.
//
// Each backend lives in its own file (platform_posix.cpp, platform_win32.cpp)
// and hands out its single instance through DefaultPlatform().

#ifndef PHONEBOOK_PLATFORM_PLATFORM_H_
#define PHONEBOOK_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>

namespace phonebook {

// The Windows system error codes that the program and its tests name. The
// core's condition table also maps whole ranges of them by number
// (ConditionFromReadError).
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorReadFault = 30;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;  // a read: the input has ended
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorDirNotEmpty = 145;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;

// The outcome of one read or write on a standard handle.
struct Transfer {
  std::uint32_t bytes = 0;  // bytes moved
  std::uint32_t error = 0;  // 0 when the call succeeded, else a Windows error code
};

// The longest run that Platform::CompareText compares: a short text.
inline constexpr std::size_t kMaxComparedLength = 255;

// Result codes of Platform::CompareText, numbered as the platform's collation
// service numbers them: equal is 2, so subtracting 2 gives a signed order.
inline constexpr int kCompareFailed = 0;
inline constexpr int kCompareLess = 1;
inline constexpr int kCompareEqual = 2;
inline constexpr int kCompareGreater = 3;

class Platform {
 public:
  // One read of at most `size` bytes from standard input into `buffer`.
  // Success with 0 bytes is the end of input; a failure sets `error`, and
  // then the bytes, if any, are not to be used. The POSIX backend retries
  // an interrupted read and waits out one that would block (an inherited
  // non-blocking descriptor), so neither is a result; a wait whose poll
  // fails gives that poll's error. The Windows backend
  // hands back what ReadFile gives: a named pipe in no-wait mode with
  // nothing in it fails with 232 (no data), a message longer than `size`
  // with 234 (more data), and neither is waited out or taken as a success.
  virtual Transfer ReadInput(void* buffer, std::uint32_t size) = 0;

  // One delivery of `size` bytes to standard output; a failure sets `error`
  // and reports what was moved before it. The POSIX backend goes on until
  // all are moved or a write fails. The Windows backend reports what
  // WriteFile reports, a short count included (a full pipe in no-wait mode
  // takes nothing); what a short count means is the core's to decide.
  virtual Transfer WriteOutput(const void* data, std::uint32_t size) = 0;

  // True when standard output is a console; `*code_page` is then its output
  // code page. False on a file, a pipe, or a platform without code pages.
  virtual bool OutputConsoleCodePage(std::uint32_t* code_page) = 0;

  // Compares two counted byte runs under the user's default locale
  // collation with no options (case, accents, spaces and symbols count).
  // The runs are passed whole, NUL bytes included; which bytes weigh is the
  // collation's own matter. Each run is a short text of at most 255 bytes.
  // Returns kCompareLess, kCompareEqual or kCompareGreater for `a` against
  // `b`, or kCompareFailed (also for a longer run).
  virtual int CompareText(const char* a, std::size_t a_length, const char* b,
                          std::size_t b_length) = 0;

  // Ends the process at once with `status`; does not return.
  [[noreturn]] virtual void EndProcess(int status) = 0;

 protected:
  // A platform is used through references and never deleted through one.
  ~Platform() = default;
};

// The backend this build was made with. Its first use prepares the process
// (the POSIX backend ignores SIGPIPE and SIGXFSZ, so that a vanished reader
// or a file at its size limit fails the write instead of killing it).
Platform& DefaultPlatform();

}  // namespace phonebook

#endif  // PHONEBOOK_PLATFORM_PLATFORM_H_
