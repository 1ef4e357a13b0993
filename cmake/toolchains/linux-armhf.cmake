# 32-bit ARM Linux, hard-float ABI (ARMv7), with Debian's cross compiler and
# the target's libraries installed through multiarch
# (scripts/install-deps.sh armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(quellmor_cross_triplet arm-linux-gnueabihf)
set(quellmor_cross_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# GCC notes that the parameter passing of some std:: types changed in GCC 7;
# everything here is built by one compiler, so the note concerns nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
