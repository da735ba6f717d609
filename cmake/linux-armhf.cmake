# Cross toolchain: 32-bit Arm Linux with hardware floating point (Debian armhf: BeagleBone
# Black, and Raspberry Pi boards on a 32-bit system).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KESTRUM_CROSS_TRIPLET arm-linux-gnueabihf)
set(KESTRUM_DEB_ARCH armhf)
set(KESTRUM_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
