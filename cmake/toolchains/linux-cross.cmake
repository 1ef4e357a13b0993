# Shared part of the Linux cross toolchains. The including file sets
# CMAKE_SYSTEM_PROCESSOR, quellmor_cross_triplet (the GNU triplet that names
# the cross compiler) and quellmor_cross_qemu (the qemu-user program that runs
# the target's binaries on the build host).
#
# QUELLMOR_CROSS_SYSROOT names a directory holding the target's libraries
# when they are not installed beside the build host's (multiarch); libraries,
# headers and CMake packages are then looked up there only.
set(CMAKE_SYSTEM_NAME Linux)

set(QUELLMOR_CROSS_COMPILER_PREFIX "${quellmor_cross_triplet}-"
    CACHE STRING "prefix of the cross compiler's program names")
set(QUELLMOR_CROSS_COMPILER_SUFFIX "-12"
    CACHE STRING "suffix of the cross compiler's program names")
set(CMAKE_C_COMPILER ${QUELLMOR_CROSS_COMPILER_PREFIX}gcc${QUELLMOR_CROSS_COMPILER_SUFFIX})
set(CMAKE_CXX_COMPILER ${QUELLMOR_CROSS_COMPILER_PREFIX}g++${QUELLMOR_CROSS_COMPILER_SUFFIX})

# pkg-config would answer with the build host's libraries.
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig ON)

set(QUELLMOR_CROSS_SYSROOT "${QUELLMOR_CROSS_SYSROOT}"
    CACHE PATH "the target's libraries, when not installed beside the build host's")
if(QUELLMOR_CROSS_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${QUELLMOR_CROSS_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # The sysroot's shared libraries need further ones from the sysroot. Set
  # here: a -DCMAKE_EXE_LINKER_FLAGS on the command line replaces, rather
  # than extends, these _INIT values.
  # Both the multiarch layout of a Debian sysroot and the plain one of others.
  set(quellmor_cross_library_dirs
      ${QUELLMOR_CROSS_SYSROOT}/usr/lib/${quellmor_cross_triplet}
      ${QUELLMOR_CROSS_SYSROOT}/lib/${quellmor_cross_triplet}
      ${QUELLMOR_CROSS_SYSROOT}/usr/lib ${QUELLMOR_CROSS_SYSROOT}/lib)
  list(JOIN quellmor_cross_library_dirs ":" quellmor_cross_rpath_link)
  set(quellmor_cross_rpath_link "-Wl,-rpath-link,${quellmor_cross_rpath_link}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${quellmor_cross_rpath_link}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${quellmor_cross_rpath_link}")
endif()

# Test programs and the agent under test run on the build host under qemu-user.
find_program(QUELLMOR_QEMU ${quellmor_cross_qemu})
if(QUELLMOR_QEMU)
  if(QUELLMOR_CROSS_SYSROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLMOR_QEMU} -L ${QUELLMOR_CROSS_SYSROOT})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELLMOR_QEMU})
  endif()
endif()
