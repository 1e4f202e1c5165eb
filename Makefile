# A thin front end over CMake. Every target configures its own build directory on first use.
#
#   make run        Release build, then linepair on examples/sample.txt
#   make test       build everything and run every test through CTest
#   make sanitize   the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   make fuzz       the fuzz targets built with clang++ and libFuzzer, each run FUZZ_SECONDS seconds
#   make bench      Release build with Google Benchmark, every benchmark program, then
#                   bench/driver.sh; BENCH_TINY=1 runs each briefly at its smallest size, for CI
#   make format     checks every C++ source and header against .clang-format and names the files
#                   that differ; FIX=1 rewrites them in place
#   make tidy       clang-tidy with .clang-tidy over every source of a clang++ build (product,
#                   tests, fuzz targets, benchmarks), JOBS at a time; a finding fails it
#
# Variables: BUILD_DIR (default build), WERROR=ON to make warnings errors, CXX for the compiler,
# FUZZ_SECONDS (default 60) for the seconds each fuzz target runs, JOBS (default: every core),
# CLANG_FORMAT and CLANG_TIDY for the tools (default clang-format and clang-tidy, Debian's 14).

BUILD_DIR ?= build
WERROR ?= OFF
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
CONFIGURE = cmake -S . $(GENERATOR) -DLINEPAIR_WERROR=$(WERROR)

.PHONY: all release run test sanitize fuzz bench format tidy clean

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

# The tracked sources, or, outside a git checkout (an unpacked tarball), every source below the
# project's directories. An empty list is an error, never a pass.
CLANG_FORMAT ?= clang-format
SOURCES = files=$$(if [ -e .git ]; then git ls-files -- '*.cpp' '*.h'; \
  else find platform heap string app tests fuzz bench -name '*.cpp' -o -name '*.h'; fi) && \
  [ -n "$$files" ] || { echo "make $@: cannot list the sources" >&2; exit 2; }
format:
	@command -v $(CLANG_FORMAT) >/dev/null || { echo "make format: no $(CLANG_FORMAT); install \
	Debian's clang-format or set CLANG_FORMAT" >&2; exit 2; }
ifeq ($(FIX),1)
	@$(SOURCES); $(CLANG_FORMAT) -i -- $$files
else
	@$(SOURCES); bad=; \
	for f in $$files; do \
	  $(CLANG_FORMAT) --dry-run --Werror -- "$$f" >/dev/null 2>&1 || bad="$$bad $$f"; \
	done; \
	if [ -n "$$bad" ]; then \
	  for f in $$bad; do \
	    $(CLANG_FORMAT) -- "$$f" | diff -u --label "$$f" --label "$$f (formatted)" "$$f" -; \
	  done; \
	  echo "make format: not formatted as .clang-format says:$$bad" >&2; \
	  echo "make format: 'make format FIX=1' rewrites them ($$($(CLANG_FORMAT) --version))" >&2; \
	  exit 1; \
	fi
endif

# clang-tidy reads the compile database of a clang++ build that is configured, never built: no
# source is generated. Findings go to standard output as they come, each once however many
# sources include its header; clang's counts of the warnings it generated and dropped (system
# headers, checks left out) are filtered out of standard error.
CLANG_TIDY ?= clang-tidy
TIDY_DIR = $(BUILD_DIR)/tidy
tidy:
	@command -v $(CLANG_TIDY) >/dev/null || { echo "make tidy: no $(CLANG_TIDY); install \
	Debian's clang-tidy or set CLANG_TIDY" >&2; exit 2; }
	$(CONFIGURE) -B $(TIDY_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
	  -DLINEPAIR_BENCH=ON >/dev/null
	@{ sed -n 's/^ *"file": "\(.*\)",\{0,1\}$$/\1/p' $(TIDY_DIR)/compile_commands.json | sort -u | \
	  xargs -P $(JOBS) -n 1 $(CLANG_TIDY) -p $(TIDY_DIR) --quiet 2>$(TIDY_DIR)/tidy.stderr; \
	  echo $$? >$(TIDY_DIR)/tidy.status; } | \
	awk 'BEGIN { keep = 1 } \
	  /^[^ ].*:[0-9]+:[0-9]+: (error|warning): / { keep = !($$0 in seen); seen[$$0] = 1 } \
	  keep { print; fflush() }' | tee $(TIDY_DIR)/tidy.out; \
	grep -v 'warnings\{0,1\} generated\.$$' $(TIDY_DIR)/tidy.stderr >&2; \
	if [ "$$(cat $(TIDY_DIR)/tidy.status)" != 0 ]; then \
	  n=$$(grep -c '^[^ ].*:[0-9]*:[0-9]*: error: ' $(TIDY_DIR)/tidy.out); \
	  files=$$(sed -n 's|^$(CURDIR)/\([^:]*\):[0-9]*:[0-9]*: error: .*|\1|p' $(TIDY_DIR)/tidy.out | \
	    sort -u); \
	  echo "make tidy: findings ($$n) in:" $$files >&2; \
	  echo "make tidy: fix them; where a check is wrong for this code, see .clang-tidy" >&2; \
	  exit 1; \
	fi

clean:
	rm -rf $(BUILD_DIR)
