# Two entry points for a newcomer: `make demo` and `make check`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
export CTEST_PARALLEL_LEVEL ?= $(JOBS)

.PHONY: demo check bench fuzz clean

# Build neb and run it on a copy of the shipped sample archive.
demo:
	cmake --preset release >/dev/null
	cmake --build --preset release --target neb
	bash scripts/demo.sh build/release/neb

# Build everything under the sanitizers and run every test.
check:
	cmake --workflow --preset test

# Generate a large archive and time the table, the index and the whole run.
bench:
	cmake --preset release >/dev/null
	cmake --build --preset release
	bash bench/run.sh build/release

# Fuzz the whole run with libFuzzer (needs clang) for FUZZ_SECONDS seconds,
# starting from the seed corpus; new inputs gather in build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target neb_fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/fuzz/neb_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  build/fuzz/corpus fuzz/corpus

clean:
	rm -rf build
