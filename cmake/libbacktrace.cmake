# GCC's libbacktrace built from GCC's source for the target's own compiler
# (scripts/build-libbacktrace.sh), kept in the build tree between runs, for
# toolchains that ship none: mingw-w64 and Buildroot's.
include_guard(GLOBAL)

set(QUELLMOR_GCC_SOURCE /usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz CACHE FILEPATH
    "GCC source tarball that libbacktrace is built from for the gcc-source backend")

# Builds it, or finds the build of an earlier run, and names it as the
# imported target `backtrace`.
function(quellmor_build_libbacktrace)
  set(dir ${CMAKE_BINARY_DIR}/libbacktrace)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env QUELLMOR_GCC_SOURCE=${QUELLMOR_GCC_SOURCE}
            ${PROJECT_SOURCE_DIR}/scripts/build-libbacktrace.sh ${dir} ${CMAKE_C_COMPILER}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "building libbacktrace from ${QUELLMOR_GCC_SOURCE} failed")
  endif()
  add_library(backtrace STATIC IMPORTED GLOBAL)
  set_target_properties(backtrace PROPERTIES
    IMPORTED_LOCATION ${dir}/lib/libbacktrace.a
    INTERFACE_INCLUDE_DIRECTORIES ${dir}/include)
endfunction()
