# Front door: `make demo` runs the program with the demo cards, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: demo test build deps bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/cuelark --demo

# Everything runs inside a private network namespace: the live backends sweep subnets and send
# multicast, which must never reach a real network from a test.
test: build
	scripts/in-private-net ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	bench/run-status-bench $(BUILD)

clean:
	rm -rf $(BUILD)
