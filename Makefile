# The whole set-up on a fresh Debian 12 machine is `make run` or `make test`.
.PHONY: all deps build release test test-unit test-node run clean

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

clean:
	rm -rf build
