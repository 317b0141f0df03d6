# Two entry points for a newcomer: `make demo` and `make check`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
export CTEST_PARALLEL_LEVEL ?= $(JOBS)

.PHONY: demo check bench bench-huge clean

# Build neb and run it on a copy of the shipped sample archive.
demo:
	cmake --preset release >/dev/null
	cmake --build --preset release --target neb
	bash scripts/demo.sh build/release/neb

# Build everything under the sanitizers and run every test.
check:
	cmake --workflow --preset test

# Time whole runs beside cat and the bare file work, on generated archives
# of 200,000 to 3.2 million messages and in orders that are hard on a sort.
bench:
	cmake --preset release >/dev/null
	cmake --build --preset release
	bash bench/run.sh build/release

# The same on one archive of 2^31 - 1 bytes (needs about 8 GB of disk).
bench-huge:
	cmake --preset release >/dev/null
	cmake --build --preset release
	HUGE=1 ROUNDS=1 bash bench/run.sh build/release

clean:
	rm -rf build
