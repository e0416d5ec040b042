// The POSIX backend: file descriptors 0 and 1, the C library's collation,
// and _exit.

#include "platform/platform_posix.h"

#include <errno.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace phonebook {
namespace {

// Polls `fd` for `events` for at most `timeout` ms (-1: no limit), and
// makes an interrupted poll again. Returns the events that came (0: none
// within the limit), or -1, with errno set, when the poll itself fails.
int Poll(int fd, short events, int timeout) {
  pollfd entry = {fd, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeout);
    if (ready >= 0) return ready == 0 ? 0 : entry.revents;
    if (errno != EINTR) return -1;
  }
}

// What EIO from a call on `fd` means. On a terminal it is either a hang-up
// (a slave whose master has closed, a master whose slave has closed: the
// input has ended) or a refusal (the process reads its controlling
// terminal from outside its foreground process group). Closing the master
// wakes the slave's reader with EIO a moment before the slave is hung up,
// and in that moment the slave still answers as a live terminal; but the
// kernel marks the slave's other side closed before it wakes the reader,
// and from then on a poll shows a hang-up, also once the slave has been
// hung up. So a hang-up is told by the poll, never by asking whether the
// terminal still answers. A terminal that has hung up answers the terminal
// check with EIO; elsewhere EIO is a device fault.
std::uint32_t IoError(int fd) {
  if (isatty(fd) != 1 && errno != EIO) return kErrorReadFault;
  const int events = Poll(fd, POLLIN, 0);
  return events > 0 && (events & POLLHUP) != 0 ? kErrorBrokenPipe : kErrorAccessDenied;
}

}  // namespace

std::uint32_t PlatformError(int error, int fd) {
  switch (error) {
    case EBADF:  // closed, or opened for the other direction
      return kErrorInvalidHandle;
    case EACCES:
    case EPERM:
    case EISDIR:  // a directory given as standard input
      return kErrorAccessDenied;
    case ENOENT:
      return kErrorFileNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // a file that has reached its size limit is full
      return kErrorDiskFull;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EINVAL:
      return kErrorInvalidParameter;
    case EIO:
      return IoError(fd);
    default:
      return kErrorGenFailure;
  }
}

namespace {

// A descriptor inherited in non-blocking mode is waited on here, where a
// blocking one would have waited in the call itself.
bool WaitUntilReady(int fd, short events) { return Poll(fd, events, -1) >= 0; }

class PosixPlatform final : public Platform {
 public:
  PosixPlatform() {
    // A reader that has gone away, or a file that has reached its size
    // limit, must make the write fail rather than end the process by signal:
    // the failure is reported and gives status 217. (signal fails only for
    // a number that names no signal, or for SIGKILL and SIGSTOP, which
    // cannot be ignored: neither is asked here.)
    static_cast<void>(signal(SIGPIPE, SIG_IGN));
    static_cast<void>(signal(SIGXFSZ, SIG_IGN));
  }

  Transfer ReadInput(void* buffer, std::uint32_t size) override {
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buffer, size);
      if (n >= 0) return {static_cast<std::uint32_t>(n), 0};
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilReady(STDIN_FILENO, POLLIN)) {
        continue;
      }
      return {0, PlatformError(errno, STDIN_FILENO)};
    }
  }

  Transfer WriteOutput(const void* data, std::uint32_t size) override {
    const char* bytes = static_cast<const char*>(data);
    std::uint32_t done = 0;
    while (done < size) {
      const ssize_t n = write(STDOUT_FILENO, bytes + done, size - done);
      if (n > 0) {
        done += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          WaitUntilReady(STDOUT_FILENO, POLLOUT)) {
        continue;
      }
      // A write that takes nothing without an error would never finish.
      return {done, n < 0 ? PlatformError(errno, STDOUT_FILENO) : kErrorGenFailure};
    }
    return {done, 0};
  }

  // POSIX terminals have no output code page.
  bool OutputConsoleCodePage(std::uint32_t* /*code_page*/) override { return false; }

  int CompareText(const char* a, std::size_t a_length, const char* b,
                  std::size_t b_length) override {
    if (a_length > kMaxComparedLength || b_length > kMaxComparedLength) return kCompareFailed;
    LoadCollation();
    const int order = CompareCollated(a, a_length, b, b_length);
    return order < 0 ? kCompareLess : order > 0 ? kCompareGreater : kCompareEqual;
  }

  [[noreturn]] void EndProcess(int status) override { _exit(status); }

 private:
  // The collation comes from the environment (LC_ALL, LC_COLLATE, LANG) the
  // first time it is needed. A locale that does not exist or cannot be loaded
  // leaves the "C" collation, byte order, in force, silently.
  void LoadCollation() {
    if (collation_loaded_) return;
    collation_loaded_ = true;
    static_cast<void>(setlocale(LC_COLLATE, ""));
  }

  // Copies the bytes of `run` up to its first NUL (or all `length` of them)
  // into `piece`, terminated, and returns how many were copied.
  static std::size_t TerminatedPiece(const char* run, std::size_t length, char* piece) {
    const std::size_t size = strnlen(run, length);
    memcpy(piece, run, size);
    piece[size] = '\0';
    return size;
  }

  // strcoll ends a text at its first NUL, so each run is compared as a
  // sequence of NUL-separated pieces, piece by piece; a run that has a
  // further piece where the other has none sorts after it.
  static int CompareCollated(const char* a, std::size_t a_length, const char* b,
                             std::size_t b_length) {
    char a_piece[kMaxComparedLength + 1];
    char b_piece[kMaxComparedLength + 1];
    for (;;) {
      const std::size_t a_size = TerminatedPiece(a, a_length, a_piece);
      const std::size_t b_size = TerminatedPiece(b, b_length, b_piece);
      const int order = strcoll(a_piece, b_piece);
      if (order != 0) return order;
      const bool a_more = a_size < a_length;
      const bool b_more = b_size < b_length;
      if (!a_more || !b_more) return static_cast<int>(a_more) - static_cast<int>(b_more);
      a += a_size + 1;
      a_length -= a_size + 1;
      b += b_size + 1;
      b_length -= b_size + 1;
    }
  }

  bool collation_loaded_ = false;
};

}  // namespace

Platform& DefaultPlatform() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace phonebook
