# Kestrum's front door. `make test` runs every suite; see README.md.
SHELL := /bin/sh
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test deps bench fuzz fuzz-short valgrind soak native native-asan win32 win64 test-native test-native-asan test-win64 clean

test: deps test-native test-native-asan win32 test-win64 fuzz-short valgrind
	@echo "make test: every suite passed"

deps:
	@./scripts/install-deps.sh

native native-asan win32 win64:
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

test-native: native
	ctest --preset native -j $(JOBS)

test-native-asan: native-asan
	ctest --preset native-asan -j $(JOBS)

test-win64: win64
	./scripts/with-wine.sh build/win64 ctest --preset win64

bench: deps
	./scripts/bench.sh
	./scripts/bench.sh --wine
	cmake --preset win64 >/dev/null
	cmake --build --preset win64 -j $(JOBS) --target kestrum_throughput
	./scripts/with-wine.sh build/win64 sh -c 'for mode in "" --bursts --minimized; do \
	    build/win64/wine-exec build/win64/tests/soak/kestrum_throughput.exe 20000 $$mode; done'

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
