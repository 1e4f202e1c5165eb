# A thin front end over CMake. Every target configures its own build directory on first use.
#
#   make run        Release build, then linepair on examples/sample.txt
#   make test       build everything and run every test through CTest
#   make sanitize   the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   make fuzz       the fuzz targets built with clang++ and libFuzzer, each run FUZZ_SECONDS seconds
#   make bench      Release build with Google Benchmark, every benchmark program, then
#                   bench/driver.sh; BENCH_TINY=1 runs each briefly at its smallest size, for CI
#
# Variables: BUILD_DIR (default build), WERROR=ON to make warnings errors, CXX for the compiler,
# FUZZ_SECONDS (default 60) for the seconds each fuzz target runs.

BUILD_DIR ?= build
WERROR ?= OFF
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
CONFIGURE = cmake -S . $(GENERATOR) -DLINEPAIR_WERROR=$(WERROR)

.PHONY: all release run test sanitize fuzz bench clean

all: release

release:
	$(CONFIGURE) -B $(BUILD_DIR)/release -DCMAKE_BUILD_TYPE=Release -DLINEPAIR_TESTS=OFF
	cmake --build $(BUILD_DIR)/release -j $(JOBS)

run: release
	@$(BUILD_DIR)/release/app/linepair examples/sample.txt; status=$$?; echo; exit $$status

test:
	$(CONFIGURE) -B $(BUILD_DIR)/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR)/test -j $(JOBS)
	ctest --test-dir $(BUILD_DIR)/test --output-on-failure -j $(JOBS)

sanitize:
	$(CONFIGURE) -B $(BUILD_DIR)/sanitize -DCMAKE_BUILD_TYPE=Debug -DLINEPAIR_SANITIZE=ON
	cmake --build $(BUILD_DIR)/sanitize -j $(JOBS)
	ctest --test-dir $(BUILD_DIR)/sanitize --output-on-failure -j $(JOBS)

# The corpora are replayed first, so that a known fault shows before any time is spent fuzzing.
fuzz:
	$(CONFIGURE) -B $(BUILD_DIR)/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLINEPAIR_FUZZ=ON -DLINEPAIR_TESTS=OFF
	cmake --build $(BUILD_DIR)/fuzz -j $(JOBS)
	ctest --test-dir $(BUILD_DIR)/fuzz --output-on-failure -j $(JOBS)
	fuzz/run $(BUILD_DIR)/fuzz $(FUZZ_SECONDS)

BENCH_FLAGS := $(if $(filter 1,$(BENCH_TINY)),--tiny,)
bench:
	$(CONFIGURE) -B $(BUILD_DIR)/bench -DCMAKE_BUILD_TYPE=Release -DLINEPAIR_BENCH=ON \
	  -DLINEPAIR_TESTS=OFF
	cmake --build $(BUILD_DIR)/bench -j $(JOBS)
	$(BUILD_DIR)/bench/bench/string_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/heap_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/pass_bench $(BENCH_FLAGS)
	bench/driver.sh $(BENCH_FLAGS) --build-dir $(BUILD_DIR)/bench

clean:
	rm -rf $(BUILD_DIR)
