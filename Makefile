# The whole set-up on a fresh Debian 12 machine is `make run` or `make test`.
.PHONY: all deps build release test test-unit test-node run clean fuzz fuzz-build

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
