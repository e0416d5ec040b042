# Cross build for Linux on 32-bit ARM with hardware floating point with Debian's cross compiler, tested under qemu-arm.
set(PHONEBOOK_LINUX_TRIPLE arm-linux-gnueabihf)
set(PHONEBOOK_LINUX_PROCESSOR armv7l)
set(PHONEBOOK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
