# Cross build for Linux on 64-bit IBM Z (big-endian) with Debian's cross compiler, tested under qemu-s390x.
set(PHONEBOOK_LINUX_TRIPLE s390x-linux-gnu)
set(PHONEBOOK_LINUX_PROCESSOR s390x)
set(PHONEBOOK_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
