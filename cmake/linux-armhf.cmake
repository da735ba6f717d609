# Cross toolchain: 32-bit Arm Linux with hardware floating point (Debian armhf: BeagleBone
# Black, and Raspberry Pi boards on a 32-bit system).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KESTRUM_CROSS_TRIPLET arm-linux-gnueabihf)
set(KESTRUM_DEB_ARCH armhf)
set(KESTRUM_QEMU qemu-arm)
# 64-bit file offsets and inode numbers (large-file support), as on the 64-bit systems: without
# them readdir() fails with EOVERFLOW on a file system whose directory offsets need 64 bits
# (seen under qemu-arm on the build machine's file systems).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
