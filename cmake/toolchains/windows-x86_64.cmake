# Cross-compiles the agent for 64-bit Windows with Debian's mingw-w64 and runs
# what it built (unit tests, test discovery) under Wine.
#
# The posix thread model is required: GCC 12's win32 model has no std::thread.
# Everything is linked statically, so the .exe needs only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(quellmor_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${quellmor_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quellmor_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${quellmor_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${quellmor_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12's libbacktrace reads a PE image's debug information as if the image
# sat at its preferred base; without relocation it always does.
# No link time in the PE header: the same bytes from every build.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--disable-dynamicbase -Wl,--no-insert-timestamp")

# Wine's loader; Debian ships no /usr/bin/wine with wine64 alone.
find_program(QUELLMOR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUELLMOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLMOR_WINE})
endif()

# Libraries that Debian has no mingw package of (libbacktrace, GoogleTest) are
# built from source once the project is set up.
set(CMAKE_PROJECT_quellmor_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../mingw-w64-dependencies.cmake)
