# Everyday commands. Each works from a fresh clone: `make setup` runs first when needed.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/skbuild
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

PIP_BUILD := $(PY) -m pip install -q --no-build-isolation --no-deps -e . \
	-Cbuild-dir=$(BUILD_DIR) \
	-Ccmake.define.VELMORA_BUILD_TESTS=ON \
	-Ccmake.define.VELMORA_BUILD_BENCH=ON

.PHONY: setup build test test-format test-layers test-cpp test-python demo demo-failure bench fuzz clean

setup:
	@scripts/setup.sh

# An editable install over a persistent build directory: rebuilds are incremental (and cached by
# ccache when present), Python sources are used in place.
build: setup
	@echo "build: compiling velmora (build dir $(BUILD_DIR))"
	@$(PIP_BUILD)

test: build
	@$(MAKE) --no-print-directory test-format test-layers test-cpp test-python

# The C++ code as .clang-format writes it, the Python code by ruff's rules (`scripts/check_format.sh
# --fix` rewrites both in place).
test-format:
	scripts/check_format.sh

# No source file includes one of a higher layer (the order is defined in the script).
test-layers:
	python3 scripts/check_layers.py src

test-cpp:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# On two workers: every test builds its projects in a directory of its own.
test-python:
	$(PY) -m pytest -q -n 2 tests/python tests/e2e

demo: build
	$(VENV)/bin/velmora --version
	$(VENV)/bin/velmora env
	cd examples && ../$(VENV)/bin/velmora tests

# The demo with its deliberately failing test, to show a failure report.
demo-failure: build
	cd examples && ../$(VENV)/bin/velmora tests failing

bench: build
	$(PY) bench/run.py --build-dir $(BUILD_DIR)

# libFuzzer targets built with clang, each run for FUZZ_SECONDS (default 60); not part of `make test`,
# which replays the inputs they found (tests/fuzz_regressions/).
fuzz: setup
	@scripts/fuzz.sh

clean:
	rm -rf build $(VENV) _skbuild
