# What the Linux cross toolchains share (cmake/linux-arm64.cmake, cmake/linux-armhf.cmake):
# Debian's cross compilers (crossbuild-essential-<arch>) and the target's multiarch -dev
# packages (libhidapi-dev:<arch>, libgpiod-dev:<arch>), found through pkg-config in the
# target's own pkgconfig folders only. The test programs run under qemu-user, so ctest runs
# them as it runs native ones, on the target's multiarch runtime (libc6:<arch>,
# libstdc++6:<arch>, which the -dev packages bring): the loader and libraries are where the
# programs look for them. (With the cross toolchain's folder as root, qemu-user -L, a program
# of this Debian hangs in its first pthread_create, at full CPU.)
# Each includer sets KESTRUM_CROSS_TRIPLET, KESTRUM_DEB_ARCH and KESTRUM_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KESTRUM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRUM_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRUM_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUM_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KESTRUM_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUM_QEMU})
# The packages' architecture (packaging/CMakeLists.txt), and dpkg-shlibdeps' view of the target.
set(KESTRUM_DEB_ARCH ${KESTRUM_DEB_ARCH} CACHE STRING "Debian architecture of this build's packages")
# Debian's multiarch library folder, which GNUInstallDirs picks only for native builds.
set(CMAKE_INSTALL_LIBDIR lib/${KESTRUM_CROSS_TRIPLET} CACHE PATH "Object code libraries (lib/<multiarch>)")
