# The two commands of the README, and their helpers. Each target does its own set-up, so a
# fresh clone needs nothing but CPython 3.11, a C++ compiler and this file.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
# Workers of the tests, and jobs of the build: one a core. For the sanitized run (below), memory is
# the limit: as many as the memory available at its start holds, 4 GB each (a worker takes about
# 2 GB under the sanitizers, and the servers and kernels it starts as much again; at 3 GB each the
# out-of-memory killer ended workers), one at least and no more than the cores. JOBS=N sets it.
SAN_WORKER_KB := 4194304
MEMINFO := /proc/meminfo
ifeq ($(origin JOBS),undefined)
ifeq ($(SANITIZE),1)
JOBS := $(shell n=$$(awk '/^MemAvailable:/ {print int($$2 / $(SAN_WORKER_KB))}' $(MEMINFO) 2>/dev/null); \
    c=$$(nproc); n=$${n:-1}; [ "$$n" -ge 1 ] || n=1; [ "$$n" -le "$$c" ] || n=$$c; echo $$n)
else
JOBS := $(shell nproc)
endif
endif
PYTEST_ARGS ?=

.PHONY: run test build bench clean setup lock

# The whole system in the foreground (the Procfile's programs); Ctrl-C stops it all. Make's own
# command lines are not printed here: the runner's lines are the ones that say what happens.
run: build $(VENV)/.system
	@$(PY) -m tools.runner

test: build $(VENV)/.system
	$(SANITIZED_RUN) $(abspath $(PY)) -m pytest -n $(JOBS) --dist loadgroup $(PYTEST_ARGS)

# Benchmarks measure this tree's modules, whatever source tree the environment links.
bench: build
	@for b in bench/bench_*.py; do echo "== $$b"; PYTHONPATH=$(CURDIR) $(PY) $$b || exit 1; done

setup: $(VENV)/.deps

# The virtual environment with every package at its version in constraints.txt. Says what it
# installs, and shows pip's progress; says nothing when everything is in place already. Ctrl-C
# reaches make too, which then ends by itself: the install's own line (status 130) is all that
# is said, and the stamp is not written, so the next run finishes the install.
$(VENV)/.deps: pyproject.toml constraints.txt tools/dev_install.py
	@$(PYTHON) tools/dev_install.py install $(VENV) && touch $@ || test $$? = 130

# Moves to a new set: resolves pyproject.toml's list afresh and rewrites constraints.txt.
lock:
	$(PYTHON) tools/dev_install.py lock

$(VENV)/.system: tools/system_packages.sh | $(VENV)/.deps
	@tools/system_packages.sh
	@touch $@

build/build.ninja: CMakeLists.txt $(VENV)/.deps
	@$(VENV)/bin/cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null

# Says nothing when every module is up to date (ninja's dry run finds no work), and shows the
# build's progress otherwise.
build: build/build.ninja
	@$(VENV)/bin/ninja -C build -n 2>/dev/null | grep -qx 'ninja: no work to do\.' || \
	    $(VENV)/bin/cmake --build build -j $(JOBS)

clean:
	rm -rf build $(SAN_DIR)
	find kestrova tamsel static_file_server kshared -name "*.so" -delete

# ---------------------------------------------------------------------------------------------
# `make test SANITIZE=1`: the tests on modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer. They are built in build-sanitize/ and installed into a copy of the
# source tree there (build-sanitize/tree), where the tests run, so the in-place build stays fast
# and unsanitized. The interpreter is not built with the sanitizers: their runtime and libstdc++
# are preloaded into it (and so into every program the tests start), Python's allocator is
# bypassed so that ASan sees each object, and leak detection is off (TensorFlow keeps its
# allocations to the end). A finding stops the process that made it, with its report.
# Programs that are not built with the sanitizers are started through wrappers in
# build-sanitize/bin, first on PATH, that drop the preload: with the ASan runtime in them,
# programs linked with libcurl (curl, git's git-remote-https, and so a clone) hang at start.
SAN_DIR := build-sanitize
SAN_TREE := $(CURDIR)/$(SAN_DIR)/tree
SAN_BIN := $(CURDIR)/$(SAN_DIR)/bin
SAN_UNPRELOADED := git curl
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize=vptr
ifeq ($(SANITIZE),1)
# Here, not in the rule above: a rule's prerequisites are expanded where make reads the rule.
test: sanitized-tree
SANITIZED_RUN := cd $(SAN_TREE) && \
    LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0:detect_odr_violation=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc PYTHONPATH=$(SAN_TREE) \
    PATH="$(SAN_BIN):$$PATH"
endif

.PHONY: sanitized-tree
$(SAN_DIR)/build.ninja: CMakeLists.txt $(VENV)/.deps
	$(VENV)/bin/cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_BUILD_IN_PLACE=OFF \
	    -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null

# The sources as they are now (tracked or new, not ignored), then the sanitized modules among them.
# The copy is a repository of its own with those sources in its index, as tests that list the
# tracked files (`git ls-files`) expect of the tree they run in.
sanitized-tree: $(SAN_DIR)/build.ninja
	@echo "sanitized run: $(JOBS) workers ($$(awk '/^MemAvailable:/ {printf "%.1f", $$2 / 1048576}' \
	    $(MEMINFO) 2>/dev/null || echo ?) GB of memory available, about $$(($(SAN_WORKER_KB) / 1048576)) GB a worker)"
	$(VENV)/bin/cmake --build $(SAN_DIR) -j $(JOBS)
	rm -rf $(SAN_TREE) && mkdir -p $(SAN_TREE)
	git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C $(SAN_TREE)
	git -C $(SAN_TREE) init -q && git -C $(SAN_TREE) add -A
	cp -r $(SAN_DIR)/modules/. $(SAN_TREE)/
	rm -rf $(SAN_BIN) && mkdir -p $(SAN_BIN)
	@for name in $(SAN_UNPRELOADED); do \
	    real=$$(command -v $$name) || continue; \
	    printf '#!/bin/sh\nunset LD_PRELOAD\nexec "%s" "$$@"\n' "$$real" > $(SAN_BIN)/$$name; \
	    chmod +x $(SAN_BIN)/$$name; \
	done
