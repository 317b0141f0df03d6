# Two entry points for a newcomer: `make demo` and `make check`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
export CTEST_PARALLEL_LEVEL ?= $(JOBS)
# The build's own makes say which directory they enter and leave; that
# chatter hides what matters.
MAKEFLAGS += --no-print-directory
# Where `make install` puts neb, neb-export, their manuals, NEB.DOC and the
# bash completion.
PREFIX ?= $(HOME)/.local

.PHONY: demo check bench bench-huge fuzz install uninstall clean

# Build neb and run it on a copy of the shipped sample archive.
demo:
	cmake --preset release >/dev/null
	cmake --build --preset release --target neb
	bash scripts/demo.sh build/release/neb

# Build everything under the sanitizers and run every test: one short line
# a test, the summary, then the whole output of each test that failed.
check:
	@bash scripts/check.sh

# Time whole runs beside cat and the bare file work, on generated archives
# of 200,000 to 3.2 million messages and in orders that are hard on a sort.
bench:
	cmake --preset release >/dev/null
	cmake --build --preset release
	bash bench/run.sh build/release

# Build neb and neb-export and install them under $(PREFIX) (bin/, share/man/man1/,
# share/doc/neb/, share/bash-completion/completions/).
install:
	cmake --preset release >/dev/null
	cmake --build --preset release --target neb neb-export
	cmake --install build/release --prefix "$(PREFIX)"

# What `make install` puts under $(PREFIX) (tests/install_test.sh holds the
# two to each other). `make uninstall` with the same PREFIX removes exactly
# these and then the directories of theirs that are left empty; it needs no
# build, so it works after `make clean` too.
INSTALLED = bin/neb bin/neb-export share/man/man1/neb.1 share/man/man1/neb-export.1 \
  share/doc/neb/NEB.DOC share/bash-completion/completions/neb \
  share/bash-completion/completions/neb-export
INSTALLED_DIRS = share/bash-completion/completions share/bash-completion share/doc/neb \
  share/doc share/man/man1 share/man share bin
uninstall:
	@for f in $(INSTALLED); do \
	  if [ -e "$(PREFIX)/$$f" ] || [ -L "$(PREFIX)/$$f" ]; then \
	    rm -f "$(PREFIX)/$$f" && echo "removed $(PREFIX)/$$f"; fi; \
	done
	@for d in $(INSTALLED_DIRS); do rmdir "$(PREFIX)/$$d" 2>/dev/null || true; done

# Fuzz the whole run with libFuzzer (needs clang) for FUZZ_SECONDS seconds,
# starting from the seed corpus; new inputs gather in build/fuzz/corpus.
FUZZ_SECONDS ?= 60
fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz --target neb_fuzz
	mkdir -p build/fuzz/corpus
	build/fuzz/fuzz/neb_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  build/fuzz/corpus fuzz/corpus

# The same on one archive of 2^31 - 1 bytes (needs about 8 GB of disk).
bench-huge:
	cmake --preset release >/dev/null
	cmake --build --preset release
	HUGE=1 ROUNDS=1 bash bench/run.sh build/release

clean:
	rm -rf build
