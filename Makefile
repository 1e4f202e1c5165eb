# A thin front end over CMake's presets (CMakePresets.json). Every target configures its own
# build directory, BUILD_DIR/<preset>, on first use. `make help` prints this comment.
#
#   make release    the libraries, linepair and gctrace in Release; `make` alone does the same
#                                                                              (preset release)
#   make run        Release build, then linepair on examples/sample.txt        (preset release)
#   make test       build everything and run every test through CTest          (preset test)
#   make sanitize   the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#                                                                              (preset asan-ubsan)
#   make tsan       everything built under ThreadSanitizer, then the tests labelled threads, which
#                   run several threads at once; a report fails them with status 66
#                                                                              (preset tsan)
#   make install    Release build, then installs it under PREFIX (default /usr/local); a
#                   DESTDIR, when given, goes before PREFIX                     (preset release)
#   make fuzz       the fuzz targets built with clang++ and libFuzzer, each run FUZZ_SECONDS seconds
#                                                                              (preset fuzz)
#   make bench      Release build with Google Benchmark, every benchmark program, then
#                   bench/driver.sh and bench/logset.sh; BENCH_TINY=1 runs each briefly at its
#                   smallest size, for CI
#                                                                              (preset bench)
#   make format     checks every C++ source and header against .clang-format and names the files
#                   that differ; FIX=1 rewrites them in place
#   make tidy       clang-tidy with .clang-tidy over every source of a clang++ build (product,
#                   tests, fuzz targets, benchmarks), JOBS at a time; a finding fails it
#                                                                              (preset tidy)
#   make clean      removes BUILD_DIR
#   make help       this list
#
# Variables: BUILD_DIR (default build), WERROR=ON to make warnings errors, CXX for the compiler
# of a new build directory, PREFIX (default /usr/local) for make install, FUZZ_SECONDS (default
# 60) for the seconds each fuzz target runs, JOBS (default: every core) for the build and test
# jobs, CLANG_FORMAT and CLANG_TIDY for the tools (default clang-format and clang-tidy, Debian's
# 14).

BUILD_DIR ?= build
WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
NINJA := $(shell command -v ninja 2>/dev/null)

# $(call configure,PRESET): the preset in $(BUILD_DIR)/PRESET; -B and -D given after --preset
# override the preset's. A new directory is made for Ninja when it is installed; one that
# exists keeps the generator it was made with, which may be a plain `cmake --preset`'s.
configure = cmake --preset $(1) -B $(BUILD_DIR)/$(1) \
  $(if $(NINJA),$(if $(wildcard $(BUILD_DIR)/$(1)/CMakeCache.txt),,-G Ninja)) \
  -DLINEPAIR_WERROR=$(WERROR)
build = cmake --build $(BUILD_DIR)/$(1) -j $(JOBS)
check = ctest --test-dir $(BUILD_DIR)/$(1) --output-on-failure -j $(JOBS)

.PHONY: all release run test sanitize tsan install fuzz bench format tidy clean help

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

# The whole tree is built, so that every library compiles under the sanitizer; only the threads'
# tests run, as the preset's test filter runs them. No such test is an error, never a pass.
# TSAN_OPTIONS comes with each test's environment (LINEPAIR_TEST_ENV in CMakeLists.txt).
tsan:
	$(call configure,tsan)
	$(call build,tsan)
	$(call check,tsan) -L '^threads$$' --no-tests=error

install: release
	cmake --install $(BUILD_DIR)/release --prefix $(PREFIX)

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
	$(BUILD_DIR)/bench/bench/logset_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/thread_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/thread_bench --rss 10
	$(BUILD_DIR)/bench/bench/thread_bench --rss 10000
	$(BUILD_DIR)/bench/bench/segments_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/wordcount_bench $(BENCH_FLAGS)
	$(BUILD_DIR)/bench/bench/keeplines_bench $(BENCH_FLAGS)
	bench/driver.sh $(BENCH_FLAGS) --build-dir $(BUILD_DIR)/bench
	bench/logset.sh $(BENCH_FLAGS) --build-dir $(BUILD_DIR)/bench

# The tracked sources, or, outside a git checkout (an unpacked tarball), every source below the
# project's directories. An empty list is an error, never a pass.
CLANG_FORMAT ?= clang-format
SOURCES = files=$$(if [ -e .git ]; then git ls-files -- '*.cpp' '*.h'; \
  else find platform heap string app tools tests fuzz bench examples -name '*.cpp' -o -name '*.h'; fi) && \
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
	$(call configure,tidy) >/dev/null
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

# The comment at the top of this file, which is the one list of the targets and variables.
help:
	@sed -n '/^#/!q; s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))
