// Descriptors and files for the black-box harness, each closed or removed
// when it goes out of scope; every maker throws std::runtime_error (with
// the system's reason) when it cannot make one.

#ifndef PHONEBOOK_TESTS_BLACKBOX_DESCRIPTORS_H_
#define PHONEBOOK_TESTS_BLACKBOX_DESCRIPTORS_H_

#include <string>

#include "tests/support.h"  // Fail

namespace phonebook::blackbox {

// A descriptor that is closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` (close-on-exec).
Fd Open(const std::string& path, int flags);

struct Pipe {
  Fd read;
  Fd write;
};
Pipe MakePipe();

// A connected pair of UNIX stream sockets, the program's end first.
struct SocketPair {
  Fd program;
  Fd other;
};

// Makes a socket pair; the program's end gets a timeout for `option`
// (SO_RCVTIMEO or SO_SNDTIMEO), or none when it is 0. With a timeout, a
// call on it that a stop interrupts is not restarted.
SocketPair MakeSocketPair(int option);

// Writes all of `bytes` to `fd`, which must take them in one call (a pipe
// or socket with room for them), or throws naming `what`.
void WriteAtOnce(int fd, const std::string& bytes, const std::string& what);

std::string ReadToEnd(int fd);

// Descriptors 0 to 2 of the harness must be open: a pipe or file created
// while one of them is closed would take its number and later be placed on
// itself in the child.
void EnsureStandardDescriptors();

// A temporary file holding `contents`, removed when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(const std::string& contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  std::string Read() const;

 private:
  std::string path_;
};

}  // namespace phonebook::blackbox

#endif  // PHONEBOOK_TESTS_BLACKBOX_DESCRIPTORS_H_
