# The lean agent: one static executable for nodes without a package manager.
# libcurl is built from Debian's source package with nothing but HTTP and
# HTTPS (scripts/build-curl-lean.sh) and linked with the static OpenSSL and
# zlib; the C library and libstdc++ are linked in too, so the binary needs no
# shared library at run time. glibc resolves names without loadable modules
# since 2.34, which keeps getaddrinfo working in such a binary.
#
# The libcurl build takes minutes; it is kept in QUELLMOR_CACHE_DIR, outside
# the build tree, so that a fresh build directory reuses it.
include(${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake)

execute_process(
  COMMAND ${CMAKE_C_COMPILER} -dumpmachine
  OUTPUT_VARIABLE quellmor_lean_target
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(quellmor_lean_curl_dir "${QUELLMOR_CACHE_DIR}/curl-lean-${quellmor_lean_target}")
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-curl-lean.sh
          ${quellmor_lean_curl_dir} ${CMAKE_C_COMPILER}
  RESULT_VARIABLE quellmor_lean_curl_result)
if(NOT quellmor_lean_curl_result EQUAL 0)
  message(FATAL_ERROR "building the lean libcurl for ${quellmor_lean_target} failed")
endif()

# FindOpenSSL calls pkg_check_modules even where a cross toolchain turned
# pkg-config off, and then searches the usual places by itself.
if(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig AND NOT COMMAND pkg_check_modules)
  macro(pkg_check_modules)
  endmacro()
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${quellmor_lean_curl_dir}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${quellmor_lean_curl_dir}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

# Every executable, the tests included, is the static kind the nodes get.
# Unused sections of the static libraries are dropped.
add_link_options(-static -Wl,--gc-sections)
include(${CMAKE_CURRENT_LIST_DIR}/static-libc.cmake)
