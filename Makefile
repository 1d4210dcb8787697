# Front door: `make demo` shows the whole compiler at work, `make test` is what CI runs, `make
# build` is the optimised build for programs and benchmarks.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RELEASE_DIR ?= build/release
FUZZ_DIR ?= build/fuzz
DEMO_DIR ?= out/demo

.PHONY: all setup demo test simcard build bench fuzz format clean

all: build

setup:
	@./scripts/setup

# The sanitizer build at -Og -g1 compiles in little more than half the time of -O1 -g: -Og runs
# fewer passes, and -g1's line tables keep every sanitizer report and backtrace at file:line (the
# variables' locations that -g adds serve only a debugger). `make simcard` configures the same
# tree the same way, so that neither command undoes the other's configuration and CI builds what
# the README's simulated-card runs use.
TEST_CONFIGURE = cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DNUV_SANITIZE=ON

test: setup
	$(TEST_CONFIGURE)
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

# Only the simulated-card wrapper, with the tiny fixture and the stand-in SDK its runs use.
simcard: setup
	$(TEST_CONFIGURE)
	cmake --build $(TEST_DIR) -j $(JOBS) --target nuv-siglip-patch-e2e-simcard

build: setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUV_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Build-only, on the tiny synthetic checkpoint: no card needed.
demo: build
	scripts/demo $(RELEASE_DIR) $(DEMO_DIR)

bench: build
	@for b in $(RELEASE_DIR)/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

# The libFuzzer programs of fuzz/ (clang), every library built with the fuzzer's instrumentation
# into $(FUZZ_DIR); run one with
#   $(FUZZ_DIR)/fuzz/<target> -max_total_time=60 $(FUZZ_DIR)/fuzz/corpus/<target> fuzz/corpus/<target>
# `make test` replays each target's committed corpus without clang.
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DNUV_FUZZ=ON -DNUV_BUILD_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target nuv_fuzz

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
