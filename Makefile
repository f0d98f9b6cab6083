# A thin entry over CMake: `make demo` converts the example documents,
# `make test` builds and runs every test.
.PHONY: all build demo test bench fuzz clean

all: build

build:
	@scripts/setup-deps.sh
	cmake --preset default >/dev/null
	cmake --build --preset default -j $$(nproc)

demo: build
	@scripts/demo.sh

test:
	@scripts/test-all.sh

bench:
	@scripts/bench.sh

fuzz:
	@scripts/fuzz-long.sh

clean:
	rm -rf build build-asan build-bench build-fuzz build-tsan
