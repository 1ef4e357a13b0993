# The build's identity (scripts/build-identity.sh), read once at configure
# time. Sets:
#   QUELLMOR_BUILD_IDENTITY     X.Y.Z+N.gCOMMIT[.dirty]: User-Agent, ELF note
#   QUELLMOR_PACKAGE_VERSION    the Debian (and Buildroot) package version
#   QUELLMOR_COMMIT             the full commit id
#   QUELLMOR_MSI_VERSION        the MSI's ProductVersion
#   QUELLMOR_FILE_VERSION       the Windows file version, X.Y.Z.N
#   QUELLMOR_SOURCE_DATE_EPOCH  the commit's time, for every time stamp
#   quellmor_base_version       X.Y.Z, for project()
# A commit, a checkout or a change staged in git configures again; a build
# from a tree that is neither a git checkout nor a source tarball sets
# QUELLMOR_BUILD_IDENTITY itself (the Buildroot package does).
set(QUELLMOR_BUILD_IDENTITY "" CACHE STRING
    "the build's identity when the source is neither a git checkout nor a tarball with .version")

set(quellmor_identity_environment "")
set(QUELLMOR_BUILD_IDENTITY_GIVEN "${QUELLMOR_BUILD_IDENTITY}")
if(QUELLMOR_BUILD_IDENTITY)
  set(quellmor_identity_environment "QUELLMOR_BUILD_IDENTITY=${QUELLMOR_BUILD_IDENTITY}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${quellmor_identity_environment}
          sh "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-identity.sh" "${CMAKE_CURRENT_LIST_DIR}/.."
  OUTPUT_VARIABLE quellmor_identity_lines
  ERROR_VARIABLE quellmor_identity_error
  RESULT_VARIABLE quellmor_identity_status)
if(NOT quellmor_identity_status EQUAL 0)
  message(FATAL_ERROR "the build cannot name itself: ${quellmor_identity_error}")
endif()

function(quellmor_identity_field variable field)
  string(REGEX MATCH "(^|\n)${field}=([^\n]*)" match "${quellmor_identity_lines}")
  if(NOT match)
    message(FATAL_ERROR "scripts/build-identity.sh gave no ${field}")
  endif()
  set(${variable} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

quellmor_identity_field(quellmor_build_identity identity)
quellmor_identity_field(QUELLMOR_PACKAGE_VERSION version)
quellmor_identity_field(QUELLMOR_COMMIT commit)
quellmor_identity_field(QUELLMOR_MSI_VERSION msi_version)
quellmor_identity_field(QUELLMOR_FILE_VERSION file_version)
quellmor_identity_field(QUELLMOR_SOURCE_DATE_EPOCH date_epoch)
# The cache entry stays what the user gave (empty: from git); the variable
# of this directory holds the identity itself.
set(QUELLMOR_BUILD_IDENTITY "${quellmor_build_identity}")
# string(TIMESTAMP) gives the commit's time from here on.
set(ENV{SOURCE_DATE_EPOCH} "${QUELLMOR_SOURCE_DATE_EPOCH}")
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" quellmor_base_version "${quellmor_build_identity}")

execute_process(COMMAND git -C "${CMAKE_CURRENT_LIST_DIR}/.." rev-parse --absolute-git-dir
                OUTPUT_VARIABLE quellmor_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE quellmor_git_status ERROR_QUIET)
if(quellmor_git_status EQUAL 0 AND NOT QUELLMOR_BUILD_IDENTITY_GIVEN)
  foreach(state HEAD index logs/HEAD packed-refs)
    if(EXISTS "${quellmor_git_dir}/${state}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${quellmor_git_dir}/${state}")
    endif()
  endforeach()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../VERSION")
message(STATUS "build identity: ${quellmor_build_identity} (package version ${QUELLMOR_PACKAGE_VERSION})")
