# Front door: `make demo` runs the program with the demo cards, `make test` runs every test.
# The demo needs only what the program needs (no test libraries, no npm); `make build` and
# `make test` install and build the tests too.
BUILD ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: demo test first-run build program package deps deps-test bench clean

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
package: deps
	@cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUELARK_TESTS=OFF -DCUELARK_BENCH=OFF >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target package

build: deps-test
	@$(CONFIGURE) -DCUELARK_TESTS=ON -DCUELARK_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: program
	$(BUILD)/cuelark --demo

# Everything runs inside a private network namespace: the live backends sweep subnets and send
# multicast, which must never reach a real network from a test.
test: build
	scripts/in-private-net ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A fresh clone built and started with `make demo` where no network can be reached (a few
# minutes: it compiles the program once more).
first-run: program
	scripts/in-private-net tests/integration/first-run

bench: build
	bench/run-status-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD)
