# 32-bit little-endian MIPS Linux, with Debian's cross compiler. bookworm has
# no usable multiarch for mipsel, so the target's libraries come from a
# sysroot that scripts/install-deps.sh mipsel unpacks from the archive into
# QUELLMOR_CACHE_DIR.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(quellmor_cross_triplet mipsel-linux-gnu)
set(quellmor_cross_qemu qemu-mipsel-static)
if(NOT QUELLMOR_CROSS_SYSROOT)
  include(${CMAKE_CURRENT_LIST_DIR}/../cache-dir.cmake)
  set(QUELLMOR_CROSS_SYSROOT ${QUELLMOR_CACHE_DIR}/sysroot-mipsel)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
