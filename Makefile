# Front door: `make demo` runs the program with the demo cards, `make test` runs every test.
# The demo needs only what the program needs (no test libraries, no npm); `make build` and
# `make test` install and build the tests too.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests mostly wait (on timers, sockets, other processes), so twice as many run as there are
# cores; a browser test counts as two (tests/CMakeLists.txt).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: demo test first-run build program package package-check deps deps-test bench clean test-asan test-tsan fuzz fuzz-smoke \
  arm64 test-arm64 package-arm64

deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

# The program, the rig simulator and the page only.
program: deps
	@$(CONFIGURE) -DCUELARK_TESTS=OFF -DCUELARK_BENCH=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target cuelark cuelark-sim

# The Debian package (build-package/cuelark_<version>_<arch>.deb), built without the tests.
PACKAGE_BUILD ?= build-package
package:
	@scripts/install-deps --package
	@cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUELARK_TESTS=OFF -DCUELARK_BENCH=OFF >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target package

# The package of the test build as a user gets it (tests/package/check): lintian, install,
# upgrade and removal in a throw-away root, the systemd unit's command line.
package-check: build
	scripts/in-private-net tests/package/check $(BUILD)

# The headless program for arm64 (no desktop window), built with Debian's cross toolchain and the
# arm64 libraries installed beside this machine's (scripts/install-deps --arm64): the program and
# the core unit tests only. Its programs run here through qemu-aarch64, always in a private
# network namespace. The package's program is stripped, so the build makes no debug information
# (the optimisation is the other builds' -O2).
ARM64_BUILD ?= build-arm64
ARM64_TESTS = common_tests;backends_tests;show_tests;rf_tests;server_tests
arm64:
	@scripts/install-deps --arm64
	@cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCUELARK_DESKTOP=OFF -DCUELARK_TESTS=ON -DCUELARK_BENCH=OFF "-DCUELARK_TEST_PROGRAMS=$(ARM64_TESTS)" >/dev/null
	@cmake --build $(ARM64_BUILD) -j $(JOBS) --target cuelark $(subst ;, ,$(ARM64_TESTS))

# The core unit tests under qemu-aarch64, then the arm64 package checked: lintian, its contents,
# and its program started in demo mode answering /status on loopback (tests/package/check-arm64).
# Two tests ask what qemu-user 7.2 cannot emulate, and run on the host build only: a multicast
# group joined by interface index (it reads struct ip_mreqn at the wrong size and joins on the
# default interface), and posix_spawn's report of a program that cannot be started (it runs the
# spawn's vfork child as a plain fork, so the failed exec looks like a start that exits 127).
# One more needs native speed: the stalled unit's socket must fill within the test's wait,
# which the emulator's pace exceeds.
ARM64_EMULATOR_GAPS = ^(Multicast\.AGroupJoinedByInterfaceIndexHearsSendsLeavingThatInterface|RunProgram\.MissingProgramIsNotStarted|ShureSessions\.AUnitThatTakesNoWritesHoldsUpNoOtherUnit)$$
test-arm64: arm64
	scripts/run-tests $(ARM64_BUILD) -j $(TEST_JOBS) -E '$(ARM64_EMULATOR_GAPS)'
	scripts/in-private-net tests/package/check-arm64 $(ARM64_BUILD)

# build-arm64/cuelark_<version>_arm64.deb, for `apt install` on an arm64 box.
package-arm64: arm64
	@cd $(ARM64_BUILD) && cpack -G DEB

build: deps-test
	@$(CONFIGURE) -DCUELARK_TESTS=ON -DCUELARK_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: program
	$(BUILD)/cuelark --demo

# Everything runs inside a private network namespace (each test in one of its own inside it):
# the live backends sweep subnets and send multicast, which must never reach a real network
# from a test. A test that fails is run once more before the run fails, and the run ends by
# naming each test that needed it (scripts/run-tests).
test: build
	scripts/run-tests $(BUILD) -j $(TEST_JOBS)

# The whole suite again under the sanitizers, each build in its own folder. Reports go to files
# (the program the integration tests start is checked too) and any report fails the run.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_OPTIONS = halt_on_error=1:print_stacktrace=1:log_path=$(abspath $(1))/sanitizer-reports/report
define sanitized_ctest
	@rm -rf $(1)/sanitizer-reports && mkdir -p $(1)/sanitizer-reports
	@ASAN_OPTIONS="$(call SAN_OPTIONS,$(1)):detect_leaks=1" UBSAN_OPTIONS="$(call SAN_OPTIONS,$(1))" \
	  TSAN_OPTIONS="$(call SAN_OPTIONS,$(1)):second_deadlock_stack=1:suppressions=$(abspath tests/tsan.supp)" \
	  scripts/run-tests $(1) -j $(TEST_JOBS); status=$$?; \
	  if [ -n "$$(ls -A $(1)/sanitizer-reports)" ]; then \
	    cat $(1)/sanitizer-reports/*; echo "Sanitizer reports in $(1)/sanitizer-reports"; exit 1; fi; \
	  exit $$status
endef
# The lock check (clang's -Wthread-safety) of the units the fuzz build, a clang build, does not
# compile; `scripts/check-locks <build>` checks every unit.
LOCK_CHECK_UNITS = src/server/ src/desktop/ src/main.cpp src/desktop_main.cpp
test-asan: deps-test
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUELARK_SANITIZE=address,undefined \
	  -DCUELARK_TESTS=ON -DCUELARK_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@JOBS=$(JOBS) scripts/check-locks $(ASAN_BUILD) $(LOCK_CHECK_UNITS)
	$(call sanitized_ctest,$(ASAN_BUILD))

test-tsan: deps-test
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUELARK_SANITIZE=thread \
	  -DCUELARK_TESTS=ON -DCUELARK_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(call sanitized_ctest,$(TSAN_BUILD))

# libFuzzer targets for the parsers of outside input (clang, ASan+UBSan), each run for
# FUZZ_SECONDS from its seed corpus in tests/fuzz/corpus; fuzz-smoke runs each briefly.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: deps-test
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUELARK_FUZZ=ON \
	  -DCUELARK_SANITIZE=address,undefined -DCUELARK_TESTS=OFF -DCUELARK_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	tests/fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

# A fresh clone built and started with `make demo` where no network can be reached (a few
# minutes: it compiles the program once more).
first-run: program
	scripts/in-private-net tests/integration/first-run

bench: build
	bench/run-status-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(ARM64_BUILD)
