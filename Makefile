# The two commands: `make run` (the stress test against kelfs) and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_CMAKE_FLAGS ?=

.PHONY: all deps build test run asan tsan fuzz bench format format-check clean

all: build

deps:
	@bash .ci/deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	bash driver/run.sh $(BUILD)

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DKEL_SANITIZE=address $(CMAKE_FLAGS)"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DKEL_SANITIZE=thread $(CMAKE_FLAGS)"

# The libFuzzer targets of fuzz/, built with clang, each run FUZZ_SECONDS.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKEL_BUILD_FUZZ=ON -DKEL_BUILD_TESTS=OFF \
		-DKEL_BUILD_BENCH=OFF $(FUZZ_CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The speed table: each figure beside its floor, in one run (bench/kelbench.cpp).
bench: build
	$(BUILD)/bench/kelbench

# Every C and C++ source git knows of, kept in the style of .clang-format.
SOURCES = $(shell git ls-files '*.c' '*.cpp' '*.h' '*.hpp')

format: deps
	@clang-format -i $(SOURCES)

format-check: deps
	@clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf build build-asan build-tsan build-fuzz
