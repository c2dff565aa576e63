# The two commands of the README, and their helpers. Each target does its own set-up, so a
# fresh clone needs nothing but CPython 3.11, a C++ compiler and this file.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
PYTEST_ARGS ?=

.PHONY: run test build bench clean setup lock

# The whole system in the foreground (the Procfile's programs); Ctrl-C stops it all.
run: build $(VENV)/.system
	$(PY) -m tools.runner

test: build $(VENV)/.system
	$(PY) -m pytest -n $(JOBS) --dist loadgroup $(PYTEST_ARGS)

# Benchmarks measure this tree's modules, whatever source tree the environment links.
bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; PYTHONPATH=$(CURDIR) $(PY) $$b || exit 1; done

setup: $(VENV)/.deps

# The virtual environment with every package at its version in constraints.txt. Says what it
# installs, and shows pip's progress; says nothing when everything is in place already.
$(VENV)/.deps: pyproject.toml constraints.txt tools/dev_install.py
	@$(PYTHON) tools/dev_install.py install $(VENV)
	@touch $@

# Moves to a new set: resolves pyproject.toml's list afresh and rewrites constraints.txt.
lock:
	$(PYTHON) tools/dev_install.py lock

$(VENV)/.system: tools/system_packages.sh | $(VENV)/.deps
	tools/system_packages.sh
	@touch $@

build/build.ninja: CMakeLists.txt $(VENV)/.deps
	$(VENV)/bin/cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null

build: build/build.ninja
	$(VENV)/bin/cmake --build build -j $(JOBS)

clean:
	rm -rf build
	find kestrova tamsel static_file_server -name '*.so' -delete
