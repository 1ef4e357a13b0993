# Run by cpack twice (cmake/debug-symbols.cmake): before the package is made,
# to strip the staged binaries and keep their debug information apart; after,
# when CPACK_PACKAGE_FILES lists the package made, to build its dbgsym package
# beside it in the build tree.
function(quellmor_dbgsym)
  execute_process(COMMAND ${CPACK_QUELLMOR_DBGSYM_SCRIPT} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "packaging/debian/dbgsym.sh ${ARGV0} failed (${status})")
  endif()
  set(dbgsym_output "${out}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED CPACK_PACKAGE_FILES)
  file(REMOVE ${CPACK_QUELLMOR_DBGSYM_NAME_FILE})
  quellmor_dbgsym(split ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_QUELLMOR_DEBUG_ROOT}
                  ${CPACK_QUELLMOR_OBJCOPY} ${CPACK_QUELLMOR_STRIP} ${CPACK_QUELLMOR_READELF})
  return()
endif()

list(LENGTH CPACK_PACKAGE_FILES count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "one Debian package expected, cpack made: ${CPACK_PACKAGE_FILES}")
endif()
quellmor_dbgsym(build ${CPACK_PACKAGE_FILES} ${CPACK_QUELLMOR_DEBUG_ROOT}
                ${CPACK_QUELLMOR_CHANGELOG} ${CPACK_PACKAGE_DIRECTORY})
get_filename_component(name ${dbgsym_output} NAME)
file(WRITE ${CPACK_QUELLMOR_DBGSYM_NAME_FILE} "${name}\n")
message(STATUS "CPack: - debug symbols: ${dbgsym_output}")
