# Included right after project(quellmor) by the mingw-w64 toolchain: provides,
# built for the target, what Debian only packages for the build host.

# libbacktrace, which mingw-w64 ships none of.
include(${CMAKE_CURRENT_LIST_DIR}/libbacktrace.cmake)
quellmor_build_libbacktrace()

# The import library would make the .exe depend on zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# GoogleTest from Debian's source package, compiled with the cross compiler.
# find_package(GTest) then finds this configuration instead of searching.
if((QUELLMOR_TESTS OR NOT DEFINED QUELLMOR_TESTS) AND (BUILD_TESTING OR NOT DEFINED BUILD_TESTING))
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(GTest_DIR ${CMAKE_BINARY_DIR}/googletest-config CACHE PATH "" FORCE)
  file(WRITE ${GTest_DIR}/GTestConfig.cmake
       "# The targets GTest::* come from the googletest source tree built above.\n")
endif()
