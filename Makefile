# Front door: `make test` sets up, builds both trees and runs every test;
# `make bench` runs the benchmarks; `make demo` runs the demonstration.

JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
BENCH_BUILD ?= build-bench
CMAKE_FLAGS ?=

.PHONY: all setup build build-san test test-normal test-san bench demo clean

all: build

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-san: setup
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTESMAR_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	scripts/pytest-tree $(BUILD)

test-san: build-san
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(SAN_BUILD) -j $(JOBS) --output-on-failure
	scripts/pytest-tree $(SAN_BUILD)

test: test-normal test-san

bench: setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTESMAR_BENCH=ON -DTESMAR_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash scripts/run-bench $(BENCH_BUILD)

# -P: the script's folder python/ holds the package sources without the
# built module, so it must not come first on the path.
demo: build
	scripts/tree-python $(BUILD) -P python/demo.py

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD)
