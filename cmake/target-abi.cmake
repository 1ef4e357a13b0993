# Build settings that depend on the target processor rather than on the
# operating system.
include(CheckCXXCompilerFlag)
include(CheckTypeSize)

if(NOT WIN32)
  # A 32-bit C library keeps a 32-bit time_t unless asked for the 64-bit one
  # (which glibc gives only together with a 64-bit off_t): the log's time
  # stamps would wrap round in January 2038.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
  endif()
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  set(CMAKE_EXTRA_INCLUDE_FILES time.h)
  check_type_size(time_t QUELLMOR_SIZEOF_TIME_T LANGUAGE CXX)
  unset(CMAKE_EXTRA_INCLUDE_FILES)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(QUELLMOR_SIZEOF_TIME_T AND QUELLMOR_SIZEOF_TIME_T LESS 8)
    message(WARNING "time_t has ${QUELLMOR_SIZEOF_TIME_T} bytes on this target: "
                    "log time stamps after 2038-01-19 will be wrong")
  endif()

  # Without unwind tables (GCC's default on 32-bit ARM) every function is
  # marked as one the unwinder cannot pass, and the stack trace of a warn or
  # error line ends inside the log.
  check_cxx_compiler_flag(-funwind-tables QUELLMOR_HAVE_UNWIND_TABLES)
  if(QUELLMOR_HAVE_UNWIND_TABLES)
    add_compile_options(-funwind-tables)
  endif()
endif()
