# Two entry points for a newcomer: `make demo` and `make check`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
export CTEST_PARALLEL_LEVEL ?= $(JOBS)
# The build's own makes say which directory they enter and leave; that
# chatter hides what matters.
MAKEFLAGS += --no-print-directory
# Where `make install` puts neb, its manual, NEB.DOC and the bash completion.
PREFIX ?= $(HOME)/.local

.PHONY: demo check bench fuzz install clean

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

# Build neb and install it under $(PREFIX) (bin/, share/man/man1/,
# share/doc/neb/, share/bash-completion/completions/).
install:
	cmake --preset release >/dev/null
	cmake --build --preset release --target neb
	cmake --install build/release --prefix "$(PREFIX)"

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
