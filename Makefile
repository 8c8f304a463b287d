# Quillmarsh: `make run` starts the program, `make test` runs every test.
# Both install what is missing first (scripts/install-deps is idempotent).

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps configure build build-program test run bench fuzz clean

deps:
	scripts/install-deps

configure:
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program and what it needs (its pages, its resources); the tests
# and benchmarks are left to `make test`.
build-program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmarsh

test: deps
	$(MAKE) build
	scripts/run-tests $(BUILD_DIR)

run: deps
	$(MAKE) build-program
	scripts/run-app $(BUILD_DIR)

bench: deps
	$(MAKE) build
	scripts/run-benchmarks $(BUILD_DIR)

fuzz: deps
	scripts/run-fuzzers long

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-odr
