# Cross build for Windows on 32-bit x86 with Debian's mingw-w64 compilers.
set(PHONEBOOK_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
