# Where the log's stack traces come from. QUELLMOR_TRACE_BACKEND:
#   auto         libbacktrace if the toolchain has it, else built from GCC's
#                source if a GCC tarball is at hand, else none;
#   libbacktrace the toolchain's libbacktrace (GCC's own, or the target
#                `backtrace` a toolchain file provides);
#   gcc-source   libbacktrace built from GCC's source (QUELLMOR_GCC_SOURCE,
#                by default Debian's gcc-12-source) with the target's
#                compiler, for toolchains that ship none, such as Buildroot's;
#   none         only the unwinder every GCC toolchain has: a trace is the
#                log statement's own frame, its address with the file and
#                line of the statement.
# Sets quellmor_trace_sources (the backend's source) and
# quellmor_trace_libraries (what the log links).
set(QUELLMOR_TRACE_BACKEND auto CACHE STRING
    "where stack traces come from: auto, libbacktrace, gcc-source or none")
set_property(CACHE QUELLMOR_TRACE_BACKEND PROPERTY STRINGS auto libbacktrace gcc-source none)
include(${CMAKE_CURRENT_LIST_DIR}/libbacktrace.cmake)
include(CheckCXXSourceCompiles)

function(quellmor_toolchain_has_libbacktrace out)
  if(TARGET backtrace)
    set(${out} ON PARENT_SCOPE)
    return()
  endif()
  set(CMAKE_REQUIRED_LIBRARIES backtrace)
  check_cxx_source_compiles([[
    #include <backtrace.h>
    int main() { return backtrace_create_state(nullptr, 1, nullptr, nullptr) != nullptr; }
  ]] QUELLMOR_TOOLCHAIN_HAS_LIBBACKTRACE)
  set(${out} ${QUELLMOR_TOOLCHAIN_HAS_LIBBACKTRACE} PARENT_SCOPE)
endfunction()

set(quellmor_trace_backend ${QUELLMOR_TRACE_BACKEND})
if(quellmor_trace_backend STREQUAL "auto")
  quellmor_toolchain_has_libbacktrace(has_libbacktrace)
  if(has_libbacktrace)
    set(quellmor_trace_backend libbacktrace)
  elseif(EXISTS ${QUELLMOR_GCC_SOURCE})
    set(quellmor_trace_backend gcc-source)
  else()
    set(quellmor_trace_backend none)
  endif()
endif()

if(quellmor_trace_backend STREQUAL "libbacktrace")
  quellmor_toolchain_has_libbacktrace(has_libbacktrace)
  if(NOT has_libbacktrace)
    message(FATAL_ERROR "QUELLMOR_TRACE_BACKEND is libbacktrace, but the toolchain has none; "
                        "choose gcc-source or none")
  endif()
elseif(quellmor_trace_backend STREQUAL "gcc-source")
  if(NOT TARGET backtrace)
    quellmor_build_libbacktrace()
  endif()
elseif(NOT quellmor_trace_backend STREQUAL "none")
  message(FATAL_ERROR "unknown QUELLMOR_TRACE_BACKEND '${QUELLMOR_TRACE_BACKEND}'")
endif()

if(quellmor_trace_backend STREQUAL "none")
  set(quellmor_trace_sources log_trace_unwind.cpp)
  set(quellmor_trace_libraries "")
  # Loud when the toolchain left no choice, plain when none was asked for.
  set(quellmor_trace_notice WARNING)
  if(QUELLMOR_TRACE_BACKEND STREQUAL "none")
    set(quellmor_trace_notice STATUS)
  endif()
  message(${quellmor_trace_notice}
          "stack traces: no libbacktrace, so the trace of a warn or error line is reduced to "
          "the log statement's own frame: its address, file and line, without function names "
          "or the callers (QUELLMOR_TRACE_BACKEND gcc-source builds libbacktrace from GCC's "
          "source)")
else()
  set(quellmor_trace_sources log_trace_backtrace.cpp)
  set(quellmor_trace_libraries backtrace)
  message(STATUS "stack traces: libbacktrace (${quellmor_trace_backend})")
endif()
