#!/bin/sh
# Installs the Debian packages Kestrum's build and tests need.
# Idempotent: packages already present are left alone. Works as root or through sudo.
set -eu

PACKAGES="cmake make g++ clang libclang-rt-14-dev valgrind libgtest-dev libgmock-dev libbenchmark-dev libhidapi-dev pkg-config \
libcli11-dev nlohmann-json3-dev sigrok-cli gtkwave python3 python3-pytest python3-labgrid \
g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 \
wine wine64 xvfb xauth fonts-nanum imagemagick x11-utils \
umockdev gir1.2-umockdev-1.0 python3-gi strace \
nsis lintian dpkg-dev man-db unzip file \
libgpiod-dev qemu-system-x86 busybox-static cpio kmod udev stress-ng"
PACKAGES="$PACKAGES usbip"  # USB/IP: the USB test bed shares the gadget's module over 127.0.0.1
PACKAGES="$PACKAGES systemd"  # systemd-analyze verify of kestrum-gadget.service
# The boards' cross builds (make arm64 armhf): Debian's cross toolchains, the targets' own
# -dev packages (multiarch: dpkg --add-architecture below), qemu-user for their tests.
CROSS_ARCHES="arm64 armhf"
PACKAGES="$PACKAGES crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user"
PACKAGES="$PACKAGES libhidapi-dev:arm64 libhidapi-dev:armhf libgpiod-dev:arm64 libgpiod-dev:armhf"
PACKAGES="$PACKAGES python3-venv"  # deb_test.sh: the production test from virtual environments
PACKAGES="$PACKAGES chromium chromium-driver python3-selenium"  # kestrum-station's page in a real browser (tests/station)
PACKAGES="$PACKAGES debootstrap"  # the lab test bed's trixie chroot (scripts/lab-chroot.sh)
PACKAGES="$PACKAGES postgresql python3-psycopg python3-psycopg2"  # the results database: a test's own server, the plugin's client (and its fallback)

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "install-deps: all packages present"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "install-deps: need root or sudo to install:$missing" >&2
    exit 1
fi

echo "install-deps: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
for arch in $CROSS_ARCHES; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch"
done
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
