# A static executable carries the C library it was linked with into every
# node image. QUELLMOR_STATIC_LIBC_DIR names the directory that holds the
# target's current C library (libc.a and its start files) when the
# compiler's own copy is another one: a cross compiler may bring the C
# library of the distribution's first release, without the security updates
# since. The configuration says which package the link takes, and warns when
# it is older than the target's current one; the test
# lean.agent_carries_current_c_library checks the built agent itself.
set(QUELLMOR_STATIC_LIBC_DIR "" CACHE PATH
    "directory of the target's current libc.a and start files, when not the compiler's own")
set(quellmor_static_libc_flags)
if(QUELLMOR_STATIC_LIBC_DIR)
  # -B: the start files (crt1.o, crti.o) of the same C library.
  set(quellmor_static_libc_flags -B${QUELLMOR_STATIC_LIBC_DIR}/ -L${QUELLMOR_STATIC_LIBC_DIR})
  add_link_options(${quellmor_static_libc_flags})
endif()

set(quellmor_static_libc_script ${PROJECT_SOURCE_DIR}/scripts/static-libc.sh)
execute_process(
  COMMAND ${quellmor_static_libc_script} link ${CMAKE_C_COMPILER} ${quellmor_static_libc_flags}
  RESULT_VARIABLE quellmor_static_libc_result
  OUTPUT_VARIABLE quellmor_static_libc
  ERROR_VARIABLE quellmor_static_libc_error
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
if(quellmor_static_libc_result EQUAL 0)
  separate_arguments(quellmor_static_libc UNIX_COMMAND "${quellmor_static_libc}")
  list(GET quellmor_static_libc 0 quellmor_static_libc_package)
  list(GET quellmor_static_libc 1 quellmor_static_libc_version)
  list(GET quellmor_static_libc 2 quellmor_static_libc_current_package)
  list(LENGTH quellmor_static_libc quellmor_static_libc_fields)
  message(STATUS "Static C library: ${quellmor_static_libc_package} ${quellmor_static_libc_version}")
  file(WRITE ${CMAKE_BINARY_DIR}/static-libc.txt
       "${quellmor_static_libc_package} ${quellmor_static_libc_version}\n")
  if(quellmor_static_libc_fields EQUAL 4)
    list(GET quellmor_static_libc 3 quellmor_static_libc_current)
    execute_process(COMMAND dpkg --compare-versions ${quellmor_static_libc_version}
                            lt ${quellmor_static_libc_current}
                    RESULT_VARIABLE quellmor_static_libc_current_result)
    if(quellmor_static_libc_current_result EQUAL 0)
      message(WARNING "the static agent would carry C library ${quellmor_static_libc_version}, "
                      "older than the target's current ${quellmor_static_libc_current_package} "
                      "${quellmor_static_libc_current}: set QUELLMOR_STATIC_LIBC_DIR to its directory")
    endif()
  endif()
else()
  message(STATUS "Static C library: cannot tell (${quellmor_static_libc_error})")
endif()
