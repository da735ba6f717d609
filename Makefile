# Kestrum's front door. `make test` runs every suite; see README.md.
SHELL := /bin/sh
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test test-usb usb-shell test-cross arm64 armhf test-lab deps bench bench-usb fuzz fuzz-short valgrind soak native native-asan native-tsan test-native-tsan win32 win64 deb dist test-dist test-native test-native-asan test-win64 clean

test: deps test-native test-native-asan test-native-tsan test-cross test-usb test-lab win32 test-win64 fuzz-short valgrind test-dist
	@echo "make test: every suite passed"

deps:
	@./scripts/install-deps.sh

native native-asan native-tsan win32 win64 deb arm64 armhf:
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

test-native: native
	ctest --preset native -j $(JOBS)

test-native-asan: native-asan
	ctest --preset native-asan -j $(JOBS)

# The boards' builds (arm64, armhf: Debian's cross toolchains, cmake/linux-*.cmake): their
# GoogleTest programs under qemu-user (label unit, less the ones that run kestrumctl itself).
test-cross: arm64 armhf
	ctest --preset arm64 -j $(JOBS)
	ctest --preset armhf -j $(JOBS)

# The library from several threads and the Linux input's reading thread, under ThreadSanitizer.
test-native-tsan: native-tsan
	ctest --preset native-tsan -j $(JOBS)

# Every front end against kestrum-gadget on a real USB and HID stack: Debian's kernel under
# QEMU (scripts/usb-vm.sh). Exit 77 from the script is a skip (no QEMU, no kernel package,
# not root), said on its stderr.
test-usb: native
	./scripts/usb-vm.sh build/native || [ $$? -eq 77 ]

# The USB test bed's guest with module 261 served as kestrum-gadget.service runs it, left at
# an interactive shell (scripts/usb-vm.sh --shell): try kestrumctl, the control socket, a
# gadget of your own on the second UDC; `exit` powers the guest off.
usb-shell: native
	./scripts/usb-vm.sh --shell build/native

# Modules in labgrid 26's remote places: coordinator, kestrum-labgrid-exporter and an sshd on
# 127.0.0.1 in a trixie chroot made once under build/lab/ (scripts/lab.sh). Exit 77 from the
# script is a skip (not root, no debootstrap, no archive), said on its stderr.
test-lab: native
	./scripts/lab.sh build/native || [ $$? -eq 77 ]

test-win64: win64
	./scripts/with-wine.sh build/win64 ./scripts/ctest-reruns.sh --preset win64

# The packages, into build/dist: the Debian packages kestrum and kestrum-gadget from the `deb`
# build and from the boards' `arm64` and `armhf` builds, the Windows archives and the
# installer from the `win64` and `win32` builds (what `make run` starts).
dist: deps deb arm64 armhf win64 win32
	cpack --preset deb
	cpack --preset deb-arm64
	cpack --preset deb-armhf
	cpack --preset win64
	cpack --preset win32

# The packages tried as a user would: the .deb installed into this system and removed again
# (root only, as in CI), the archives and the installer under Wine.
test-dist: dist
	./scripts/test-dist.sh

bench: deps
	mkdir -p build/bench
	./scripts/bench.sh | tee build/bench/native.txt
	./scripts/bench.sh --wine | tee build/bench/startup.txt
	./scripts/bench.sh --throughput | tee build/bench/throughput.txt
	./scripts/bench.sh --pattern | tee build/bench/pattern.txt
	./scripts/bench.sh --summary
	$(MAKE) bench-usb

# Input reports on a real USB and HID stack (QEMU guest, scripts/usb-vm.sh --bench): kestrumctl,
# the library and Python against a raw read() loop, each alone and all together, a burst and
# paced, the guest quiet and under stress-ng, with the goals PASS/MISS per row (tables also in
# build/bench/usb-bench.md); then an output pattern's step timing as the module received it;
# exit 77 (no QEMU, no kernel, not root) skips, 1 only when it could not run.
bench-usb:
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS) --target kestrum-gadget kestrumctl kestrum kestrum_usb_floor kestrum_usb_library_receiver >/dev/null
	USB_VM_CPUS=$${USB_VM_CPUS:-4} ./scripts/usb-vm.sh --bench build/bench 10000 3 > build/bench/usb.txt; rc=$$?; cat build/bench/usb.txt; [ $$rc -eq 0 ] || [ $$rc -eq 77 ]

fuzz: deps
	./scripts/fuzz.sh 60

fuzz-short: deps
	./scripts/fuzz.sh 10

valgrind: native
	./scripts/valgrind.sh build/native

soak: deps
	./scripts/soak.sh

run:
	@./scripts/run.sh

clean:
	rm -rf build
