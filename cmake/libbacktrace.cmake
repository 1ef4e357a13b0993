# GCC's libbacktrace built from GCC's source for the target's own compiler
# (scripts/build-libbacktrace.sh), kept in the build tree between runs, for
# toolchains that ship none: mingw-w64 and Buildroot's.
include_guard(GLOBAL)

set(QUELLMOR_GCC_SOURCE /usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz CACHE FILEPATH
    "GCC source tarball that libbacktrace is built from for the gcc-source backend")

# Names it as the imported target `backtrace`, built as the first step of the
# build rather than while configuring: the script compares its key
# (scripts/cache-stamp.sh) at every build, and builds only when the tarball,
# the compiler or the script changed.
function(quellmor_build_libbacktrace)
  if(NOT EXISTS ${QUELLMOR_GCC_SOURCE})
    message(FATAL_ERROR "libbacktrace is built from ${QUELLMOR_GCC_SOURCE}, which is missing "
                        "(package gcc-12-source, or set QUELLMOR_GCC_SOURCE)")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/libbacktrace)
  add_custom_target(quellmor_libbacktrace
    COMMAND ${CMAKE_COMMAND} -E env QUELLMOR_GCC_SOURCE=${QUELLMOR_GCC_SOURCE}
            ${PROJECT_SOURCE_DIR}/scripts/build-libbacktrace.sh ${dir} ${CMAKE_C_COMPILER}
    # The headers too: a new build of them then recompiles their includers
    # in the same run.
    BYPRODUCTS ${dir}/lib/libbacktrace.a ${dir}/include/backtrace.h
               ${dir}/include/backtrace-supported.h ${dir}/include/gstdint.h
    COMMENT "libbacktrace for ${CMAKE_C_COMPILER}: built, or kept while its key holds"
    USES_TERMINAL
    VERBATIM)
  # An imported target's include folder must exist before the script first
  # fills it.
  file(MAKE_DIRECTORY ${dir}/include)
  add_library(backtrace STATIC IMPORTED GLOBAL)
  add_dependencies(backtrace quellmor_libbacktrace)
  set_target_properties(backtrace PROPERTIES
    IMPORTED_LOCATION ${dir}/lib/libbacktrace.a
    INTERFACE_INCLUDE_DIRECTORIES ${dir}/include)
endfunction()
