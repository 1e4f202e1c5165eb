# A thin front end over CMake's presets (CMakePresets.json). Every target configures its own
# build directory, $(BUILD_DIR)/<preset>, on first use.
#
#   make run        Release build, then linepair on examples/sample.txt        (preset release)
#   make test       build everything and run every test through CTest          (preset test)
#   make sanitize   the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#                                                                              (preset asan-ubsan)
#   make fuzz       the fuzz targets built with clang++ and libFuzzer, each run FUZZ_SECONDS seconds
#                                                                              (preset fuzz)
#   make bench      Release build with Google Benchmark, every benchmark program, then
#                   bench/driver.sh; BENCH_TINY=1 runs each briefly at its smallest size, for CI
#                                                                              (preset bench)
#
# Variables: BUILD_DIR (default build), WERROR=ON to make warnings errors, CXX for the compiler
# of a new build directory, JOBS (default: every processor) for the build and test jobs,
# FUZZ_SECONDS (default 60) for the seconds each fuzz target runs.

BUILD_DIR ?= build
WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
NINJA := $(shell command -v ninja 2>/dev/null)

# $(call configure,PRESET): the preset in $(BUILD_DIR)/PRESET; -B and -D given after --preset
# override the preset's. A new directory is made for Ninja when it is installed; one that
# exists keeps the generator it was made with, which may be a plain `cmake --preset`'s.
configure = cmake --preset $(1) -B $(BUILD_DIR)/$(1) \
  $(if $(NINJA),$(if $(wildcard $(BUILD_DIR)/$(1)/CMakeCache.txt),,-G Ninja)) \
  -DLINEPAIR_WERROR=$(WERROR)
build = cmake --build $(BUILD_DIR)/$(1) -j $(JOBS)
check = ctest --test-dir $(BUILD_DIR)/$(1) --output-on-failure -j $(JOBS)

.PHONY: all release run test sanitize fuzz bench clean

all: release

release:
	$(call configure,release)
	$(call build,release)

run: release
	@$(BUILD_DIR)/release/app/linepair examples/sample.txt; status=$$?; echo; exit $$status

test:
	$(call configure,test)
	$(call build,test)
	$(call check,test)

sanitize:
	$(call configure,asan-ubsan)
	$(call build,asan-ubsan)
	$(call check,asan-ubsan)

# The corpora are replayed first, so that a known fault shows before any time is spent fuzzing.
fuzz:
	$(call configure,fuzz)
	$(call build,fuzz)
	$(call check,fuzz)
	fuzz/run $(BUILD_DIR)/fuzz $(FUZZ_SECONDS)

BENCH_FLAGS := $(if $(filter 1,$(BENCH_TINY)),--tiny,)
bench:
	$(call configure,bench)
	$(call build,bench)
	$(BUILD_DIR)/bench/bench/string_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/heap_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/pass_bench $(BENCH_FLAGS)
	bench/driver.sh $(BENCH_FLAGS) --build-dir $(BUILD_DIR)/bench

clean:
	rm -rf $(BUILD_DIR)
