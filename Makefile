# make run   - install dependencies, build, start the application
# make test  - install dependencies, build, run every test
# make bench - install dependencies, build, run the benchmarks
# SANITIZE=address or SANITIZE=thread builds into build-<sanitizer> with it.

SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD_DIR := build
else
BUILD_DIR := build-$(SANITIZE)
endif
JOBS := $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DOSTREL_SANITIZE=$(SANITIZE) >/dev/null
	@cmake --build $(BUILD_DIR)

# Only what the application needs, so the window comes up without building
# every test and benchmark first.
run: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DOSTREL_SANITIZE=$(SANITIZE) >/dev/null
	@cmake --build $(BUILD_DIR) --target ostrel-app
	@scripts/run-app $(BUILD_DIR)/bin/ostrel-app

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

bench: build
	@scripts/install-deps --bench
	@scripts/run-bench $(BUILD_DIR)/bin/ostrel-bench

clean:
	rm -rf build build-address build-thread
