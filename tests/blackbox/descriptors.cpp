/*
 * Wraps system calls that make descriptors and temporary files so that a failure becomes an
 * exception and each result has one owner. Open, MakePipe and MakeSocketPair hand back Fd objects,
 * whose moves pass on the duty to close; TempFile builds on Open and ReadToEnd to read back what
 * its file holds by then. EnsureStandardDescriptors has to run before the others for their numbers
 * to stay above 2.
 */
#include "tests/blackbox/descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace phonebook::blackbox {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would otherwise leak; Release then leaves the
    // source at -1, so its destructor closes nothing.
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Fd Open(const std::string& path, int flags) {
  Fd fd(open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) Fail("open " + path);
  return fd;
}

Pipe MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

SocketPair MakeSocketPair(int option) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
  SocketPair pair = {Fd(fds[0]), Fd(fds[1])};
  // Longer than any case runs: the timeout itself never expires.
  const timeval timeout = {3600, 0};
  if (option != 0 &&
      setsockopt(pair.program.get(), SOL_SOCKET, option, &timeout, sizeof timeout) != 0) {
    Fail("socket timeout");
  }
  return pair;
}

void WriteAtOnce(int fd, const std::string& bytes, const std::string& what) {
  const ssize_t n = write(fd, bytes.data(), bytes.size());
  if (n < 0) Fail(what);
  if (static_cast<std::size_t>(n) != bytes.size()) {
    throw std::runtime_error(what + ": took " + std::to_string(n) + " of " +
                             std::to_string(bytes.size()) + " bytes");
  }
}

std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  // A pipe or socket gives 0 only once every copy of its writing end is closed, so a copy still
  // open here makes this wait forever.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read to the end");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Going upwards keeps this true: with 0 open and 1 closed, open returns 1.
    const int null = open("/dev/null", O_RDWR);  // takes the lowest free number: this one
    if (null != fd) Fail("/dev/null for a closed standard descriptor");
  }
}

TempFile::TempFile(const std::string& contents) {
  const char* dir = getenv("TMPDIR");
  path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/phonebook-XXXXXX";
  // Replaces the X's inside path_ itself, so path_ names the real file from here on.
  const Fd fd(mkostemp(path_.data(), O_CLOEXEC));
  if (!fd.valid()) Fail("mkstemp");
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd.get(), contents.data() + done, contents.size() - done);
    if (n <= 0) {
      const int error = errno;
      unlink(path_.c_str());  // the destructor does not run for a throwing constructor
      if (n == 0) throw std::runtime_error("write temp file: it took nothing");
      errno = error;
      Fail("write temp file");
    }
    done += static_cast<std::size_t>(n);
  }
}

TempFile::~TempFile() { unlink(path_.c_str()); }

std::string TempFile::Read() const {
  // A fresh descriptor starts at offset 0, wherever other users of the file have got to.
  const Fd fd = Open(path_, O_RDONLY);
  return ReadToEnd(fd.get());
}

}  // namespace phonebook::blackbox
