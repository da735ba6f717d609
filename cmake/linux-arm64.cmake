# Cross toolchain: 64-bit Arm Linux (Debian arm64: Raspberry Pi Zero 2 W, 4, 5 on a 64-bit system).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KESTRUM_CROSS_TRIPLET aarch64-linux-gnu)
set(KESTRUM_DEB_ARCH arm64)
set(KESTRUM_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
