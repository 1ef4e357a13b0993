# The Debian package ships its binaries stripped, as Debian requires, and
# their debug information goes into a second package,
# <package>-dbgsym_<version>_<arch>.deb, as debhelper's dh_strip would make
# it: /usr/lib/debug/.build-id/xx/<rest>.debug for each binary, so that the
# addresses in a packaged agent's stack traces can be turned into functions,
# files and lines afterwards (scripts/symbolize-trace.sh).
#
# CPack's own way there, CPACK_DEBIAN_DEBUGINFO_PACKAGE, writes absolute paths
# into the debug package's md5sums (CPack 3.25), which lintian rejects. So
# CPack strips nothing itself (CPACK_STRIP_FILES stays off), and
# cmake/debug-symbols-cpack.cmake runs twice inside cpack: before the package
# is made (CPACK_PRE_BUILD_SCRIPTS) it splits the debug information off the
# staged binaries, and after it (CPACK_POST_BUILD_SCRIPTS) it builds the
# dbgsym package with dpkg-deb from what it split off, reading name, version
# and architecture from the package CPack made.
# packaging/debian/dbgsym.sh does both.
#
# Included by cmake/packaging.cmake, before include(CPack): the CPACK_
# variables set here reach cpack through CPackConfig.cmake.
foreach(tool OBJCOPY STRIP READELF)
  if(NOT CMAKE_${tool})
    message(STATUS "packaging: no ${tool} found: a package would ship unstripped binaries and "
                   "no debug symbols")
    return()
  endif()
endforeach()
set(CPACK_STRIP_FILES OFF)
set(CPACK_QUELLMOR_DBGSYM_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/debian/dbgsym.sh)
set(CPACK_QUELLMOR_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_QUELLMOR_STRIP ${CMAKE_STRIP})
set(CPACK_QUELLMOR_READELF ${CMAKE_READELF})
set(CPACK_QUELLMOR_DEBUG_ROOT ${quellmor_package_dir}/debug-root)
set(CPACK_QUELLMOR_CHANGELOG ${quellmor_package_dir}/changelog.gz)
# The dbgsym package's name is known once cpack has made the package; the
# checks read it from here (scripts/package-deb.sh TREE dbgsym).
set(CPACK_QUELLMOR_DBGSYM_NAME_FILE ${quellmor_package_dir}/dbgsym-file-name)
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debug-symbols-cpack.cmake)
list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debug-symbols-cpack.cmake)
