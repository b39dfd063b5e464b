# `make demo` and `make test` are the whole set-up on a fresh machine: both run scripts/setup first.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
ROOT := $(abspath .)
PY := $(ROOT)/.venv/bin/python
JOBS ?= $(shell nproc)

# ccache: a clone in another folder (as CI makes) hits the same cache.
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_NOHASHDIR := true

.PHONY: setup release debug test test-cpp test-python fuzz-smoke wheel-check demo bench clean

setup:
	@scripts/setup

release: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

debug: setup
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

test-cpp: debug
	@ctest --preset debug -j $(JOBS)

test-python: release
	@PYTHONPATH=$(ROOT)/build/release/python $(PY) -m pytest -q tests/python

# Bounded libFuzzer runs over the Cypher front end, the note parser and the scalar functions (longer
# runs: tests/fuzz/cypher_parse_fuzz.sh 600, tests/fuzz/vault_note_fuzz.sh 600,
# tests/fuzz/scalar_functions_fuzz.sh 600).
fuzz-smoke: setup
	@JOBS=$(JOBS) tests/fuzz/cypher_parse_fuzz.sh 20 2>&1 | tail -3
	@JOBS=$(JOBS) tests/fuzz/vault_note_fuzz.sh 15 2>&1 | tail -3
	@JOBS=$(JOBS) tests/fuzz/scalar_functions_fuzz.sh 10 2>&1 | tail -3

# The wheel as `pip install .` builds it, installed into a new environment, running the quickstart.
wheel-check: setup
	@JOBS=$(JOBS) scripts/wheel-check

test: test-cpp test-python fuzz-smoke wheel-check

demo: release
	@PYTHONPATH=$(ROOT)/build/release/python $(PY) examples/quickstart.py

bench: setup
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@scripts/run-benchmarks

clean:
	rm -rf build
