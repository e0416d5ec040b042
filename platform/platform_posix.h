// What the POSIX backend shows beyond the platform interface: its one
// translation from errno to the platform numbering, so that the tests can
// hold every row of it against real descriptors.

#ifndef PHONEBOOK_PLATFORM_PLATFORM_POSIX_H_
#define PHONEBOOK_PLATFORM_PLATFORM_POSIX_H_

#include <cstdint>

namespace phonebook {

// The platform error for a read or write on descriptor `fd` that failed
// with errno `error`. For a read, kErrorBrokenPipe means that the input has
// ended (a pipe whose writer has gone, a terminal that has hung up); every
// other value is a failure. What EIO means depends on what `fd` is, so `fd`
// must still be the descriptor the call failed on.
std::uint32_t PlatformError(int error, int fd);

}  // namespace phonebook

#endif  // PHONEBOOK_PLATFORM_PLATFORM_POSIX_H_
