# 64-bit ARM Linux (aarch64), with Debian's cross compiler and the target's
# libraries installed through multiarch (scripts/install-deps.sh arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(quellmor_cross_triplet aarch64-linux-gnu)
set(quellmor_cross_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
