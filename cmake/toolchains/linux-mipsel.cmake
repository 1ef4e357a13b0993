# 32-bit little-endian MIPS Linux, with Debian's cross compiler. bookworm has
# no usable multiarch for mipsel, so the target's libraries come from a
# sysroot that scripts/install-cross-deps.sh mipsel unpacks from the archive.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(quellmor_cross_triplet mipsel-linux-gnu)
set(quellmor_cross_qemu qemu-mipsel-static)
if(NOT QUELLMOR_CROSS_SYSROOT)
  if(DEFINED ENV{QUELLMOR_SYSROOT_DIR})
    set(QUELLMOR_CROSS_SYSROOT $ENV{QUELLMOR_SYSROOT_DIR}/sysroot-mipsel)
  else()
    set(QUELLMOR_CROSS_SYSROOT /var/cache/quellmor/sysroot-mipsel)
  endif()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
