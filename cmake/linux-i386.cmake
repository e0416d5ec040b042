# Cross build for Linux on 32-bit x86 with Debian's cross compiler, tested under qemu-i386.
set(PHONEBOOK_LINUX_TRIPLE i686-linux-gnu)
set(PHONEBOOK_LINUX_PROCESSOR i686)
set(PHONEBOOK_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
