# Cross build for Windows on x86-64 with Debian's mingw-w64 compilers.
set(PHONEBOOK_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
