# The two set-up commands of a fresh machine: `make run` and `make test`.
# `make test` builds every target once, optimised, in $(RELEASE) (the server, the tools, the tests
# and the benchmarks, where GCC warns about things it does not see without optimisation), and runs
# the tests there, on the same server and tools that `make run` and `make bench` use. `make check`
# builds the tests without optimisation in $(BUILD), quick to rebuild while working on them. The
# sanitizer run (`make test SANITIZE=ON BUILD=build-asan`) builds and runs its own tree, optimised
# with the sanitizers, in $(BUILD) instead.
BUILD ?= build
RELEASE ?= build-release
JOBS ?= $(shell nproc)
SANITIZE ?= OFF
BUILD_TYPE ?= $(if $(filter ON,$(SANITIZE)),RelWithDebInfo,Debug)
# A new compiler warning fails `make test` and `make check`; not under the sanitizers, whose
# instrumentation makes GCC warn about code that is sound.
WERROR ?= $(if $(filter ON,$(SANITIZE)),OFF,ON)
T ?= *
# The tree whose tests `make test` runs.
TESTED = $(if $(filter ON,$(SANITIZE)),$(BUILD),$(RELEASE))

# Every tree is configured by one line: $(call configure,TREE,BUILD TYPE,OPTIONS). The working tree
# ($(BUILD), or the sanitizers' tree) and the optimised one ($(RELEASE)), with the benchmarks
# (release-all, bench) or without them.
configure = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(2) $(3) >/dev/null
CONFIGURE_BUILD = $(call configure,$(BUILD),$(BUILD_TYPE),-DTALLYROOM_SANITIZE=$(SANITIZE) -DTALLYROOM_WERROR=$(WERROR))
CONFIGURE_RELEASE = $(call configure,$(RELEASE),Release,-DTALLYROOM_WERROR=ON)
CONFIGURE_RELEASE_BENCH = $(call configure,$(RELEASE),Release,-DTALLYROOM_BENCH=ON -DTALLYROOM_WERROR=ON)

.PHONY: run test check build release release-programs release-all deps test-deps bench fuzz format format-check clean

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test
	@scripts/install-test-peers

build: deps
	@$(CONFIGURE_BUILD)
	@cmake --build $(BUILD) -j $(JOBS)

# The optimised build fails on a warning too: GCC finds other things to warn about at -O3 than
# at -O0 (inlined across calls). `make test` builds every target here (release-all), the tests
# and the benchmarks included, and runs the tests here.
release: deps
	@$(CONFIGURE_RELEASE)
	@cmake --build $(RELEASE) -j $(JOBS) --target tallyroom

release-programs: deps
	@$(CONFIGURE_RELEASE)
	@cmake --build $(RELEASE) -j $(JOBS) --target programs

# The benchmarks need libical, which the test set-up installs.
release-all: test-deps
	@$(CONFIGURE_RELEASE_BENCH)
	@cmake --build $(RELEASE) -j $(JOBS)

# Serves on 127.0.0.1:8788 with the default data directory and the offline fake providers.
run: release
	@$(RELEASE)/tallyroom serve

# Each test's time limit is its base stretched by the suite's patience, which ctest reads once
# when it starts from what slows the run, or from TALLYROOM_TEST_PATIENCE (cmake/patience.cmake).
# A run that fails ends with the failed tests' names and, for each, a file with its whole output
# (scripts/failed-tests), and exits non-zero.
test: test-deps $(if $(filter ON,$(SANITIZE)),build,release-all)
	@cd $(TESTED) && ctest --output-on-failure -j $(JOBS); status=$$?; cd $(CURDIR); \
	  if [ $$status -ne 0 ]; then scripts/failed-tests $(TESTED); else rm -rf $(TESTED)/Testing/failed; fi; \
	  exit $$status

# One test or a pattern of them, in both test programs (the server's and the desktop tools'):
# make check T='RecordingRoutes.*'
check: deps
	@$(CONFIGURE_BUILD)
	@cmake --build $(BUILD) -j $(JOBS) --target tallyroom tallyroom_tests tools_tests
	@$(BUILD)/tallyroom_tests --gtest_filter='$(T)'
	@$(BUILD)/tools-build/tools_tests --gtest_filter='$(T)'

# Builds the release server and the benchmark programs (not the tests), then runs every
# benchmark in turn.
bench:
	@scripts/install-deps --bench
	@$(CONFIGURE_RELEASE_BENCH)
	@cmake --build $(RELEASE) -j $(JOBS) --target tallyroom search_bench upload_limit ical_bench limiter_bench waits_bench lookups_bench orlim-quorla-nereo app.orlim.quorla
	@for b in bench/*.sh; do echo "== $$b"; SKIP_BUILD=1 BUILD=$(RELEASE) $$b || exit 1; echo; done
	@echo "== iCalendar parser"; $(RELEASE)/ical_bench
	@echo "== rate limiter"; $(RELEASE)/limiter_bench
	@echo "== many waits at once"; $(RELEASE)/waits_bench
	@echo "== live capture's first audio"; TOOLS=$(RELEASE)/tools bench/capture_latency.py

# The fuzz target of the request reader (fuzz/), built with clang and libFuzzer under the sanitizers
# in $(FUZZ_BUILD), which install-deps --fuzz installs, and run for FUZZ_SECONDS from its seed corpus
# (fuzz/corpus/request_reader/) and what earlier runs found ($(FUZZ_BUILD)/corpus/).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps --fuzz
	@cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD)/corpus
	@$(FUZZ_BUILD)/request_reader_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  $(FUZZ_BUILD)/corpus fuzz/corpus/request_reader

# The tree keeps the house style of .clang-format: `make format` rewrites every C++ file of ours in
# place; `make format-check` (CI runs it) names each file that is not formatted and fails.
FORMATTED = git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc'

format: deps
	@$(FORMATTED) | xargs -0 clang-format -i

format-check: deps
	@$(FORMATTED) | xargs -0 clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(RELEASE)
