# Cross build for Linux on 64-bit ARM with Debian's cross compiler, tested under qemu-aarch64.
set(PHONEBOOK_LINUX_TRIPLE aarch64-linux-gnu)
set(PHONEBOOK_LINUX_PROCESSOR aarch64)
set(PHONEBOOK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
