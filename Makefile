# The whole set-up on a fresh Debian 12 machine is `make run` or `make test`.
.PHONY: all deps build release test test-unit test-node run clean fuzz fuzz-build windows

JOBS ?= $(shell nproc)

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

test: build
	scripts/run-tests

# The Windows agent, cross-built with mingw-w64 against libraries built from
# Debian's source packages (cached outside the tree); its tests run under Wine
# in `make test` once this has been built.
windows: deps
	ORV_WINDOWS_DEPS=$$(scripts/build-windows-deps) && export ORV_WINDOWS_DEPS && \
	  cmake --preset windows >/dev/null && cmake --build --preset windows -j $(JOBS)

run: release
	scripts/run

# libFuzzer targets (fuzz/): each runs FUZZ_SECONDS (default 600), new inputs
# that add coverage are merged into fuzz/corpus/<target>/ and crashers are
# written to fuzz/regressions/<target>/; commit both.
FUZZ_SECONDS ?= 600
fuzz: deps
	$(MAKE) -C fuzz run FUZZ_SECONDS=$(FUZZ_SECONDS)

fuzz-build: deps
	$(MAKE) -C fuzz all

clean:
	rm -rf build
