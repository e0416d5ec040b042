// What the POSIX backend shows beyond the platform interface: its one
// translation from errno to the platform numbering, so that the tests can
// hold every row of it against real descriptors.

#ifndef PHONEBOOK_PLATFORM_PLATFORM_POSIX_H_
#define PHONEBOOK_PLATFORM_PLATFORM_POSIX_H_

#include <cstdint>

namespace phonebook {

// The platform error for a read or write on descriptor `fd` that failed
// with errno `error`. For a read, kErrorBrokenPipe means that the input has
// ended: EIO from a terminal that has hung up or is hanging up, or from a
// pseudo-terminal master whose slave has closed (EPIPE gives it too; a
// pipe whose writer has gone reads 0 bytes and fails nothing). Every other
// value is a failure. What EIO means depends on what `fd` is and on whether
// a poll of it shows a hang-up, so `fd` must still be the descriptor the
// call failed on.
std::uint32_t PlatformError(int error, int fd);

}  // namespace phonebook

#endif  // PHONEBOOK_PLATFORM_PLATFORM_POSIX_H_
