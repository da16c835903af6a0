# One entry point for everything a developer or CI does.
#   make test    build, install into .venv and run the whole suite, in parallel
#   make asan    the same under AddressSanitizer + UndefinedBehaviorSanitizer
#   make devmode the suite under the interpreter's development mode, warnings as errors
#   make valgrind a representative part of the suite under valgrind memcheck
# The suite runs in JOBS worker processes (pytest-xdist; JOBS=0 runs it in
# one process, as when debugging with pdb). Most tests wait on a virtual
# hub, a timeout or a child process, so more workers than cores pay off.
#   make demo    the example session against the virtual hub (.venv with the
#                package and its runtime dependencies only; make test adds the
#                test tools to the same .venv)
#   make wheel   manylinux binary wheels for CPython 3.12 and 3.13 and an sdist in dist/
#   make bench   the benchmarks
# PYVER=3.13 builds and tests on CPython 3.13 (3.12 by default; use another
# VENV with it, e.g. `make test PYVER=3.13 VENV=.venv-3.13`);
# PYTHON=/path/to/python3.x overrides the interpreter that is found (its
# version is then the PYVER).
# (libstdc++ is preloaded with ASan so that its throw interceptor resolves.)
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

ifdef PYTHON
PYVER ?= $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
endif
PYVER ?= 3.12
PY := $(shell PYTHON='$(PYTHON)' tools/find-python $(PYVER))
ifeq ($(PY),)
$(error no Python $(PYVER) found; set PYTHON=/path/to/python$(PYVER))
endif

WERROR ?= ON
HUBSIM ?= ON
PYTEST_ARGS ?=
BUILD_TOOLS := pip scikit-build-core ninja cmake
# The test tools are the [test] extra of pyproject.toml (the wheel tools, the
# console's web server, Playwright to drive the distribution's Chromium: its
# own browser download is never used), read from there, shell-quoted.
TEST_TOOLS = $(shell $(PY) -c 'import shlex, tomllib; \
  print(*map(shlex.quote, tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
# Twice the cores on a small machine: most tests wait, so the cores have room
# for more workers (on 2 cores 4 workers take 2/3 of the time 2 take).
# memcheck keeps its cores busy: one worker per core (VALGRIND_JOBS).
CORES := $(shell nproc)
ifndef JOBS
JOBS := $(shell n=$(CORES); echo $$(( n < 8 ? 2 * n : n )))
endif
VALGRIND_JOBS ?= $(if $(filter 0,$(JOBS)),0,$(CORES))
# Worker processes for pytest; $(call workers,INTERPRETER AND ITS OPTIONS)
# when the workers need options of their own (xdist starts them with the
# plain interpreter otherwise). Tests marked xdist_group(NAME) share one
# worker (the wheel's tests: one build tree).
XDIST = $(if $(filter 0,$(JOBS)),,-n $(JOBS) --dist loadgroup)
workers = $(if $(filter 0,$(JOBS)),,--dist loadgroup --tx '$(JOBS)*popen//python=$(1)')
DIST ?= dist
VENV := .venv
# The build tree of `make install` (scikit-build-core's default: one per wheel tag).
BUILD_DIR ?= build/{wheel_tag}
VPY := $(VENV)/bin/python
ASAN_VENV := .venv-asan
APY := $(ASAN_VENV)/bin/python
ASAN_BUILD_DIR ?= build/asan
VG_VENV := .venv-valgrind
VGPY := $(VG_VENV)/bin/python
VG_BUILD_DIR ?= build/valgrind
PIP_INSTALL = -m pip install -q --disable-pip-version-check --no-build-isolation

ASAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONMALLOC=malloc

.PHONY: test install asan devmode valgrind demo wheel wheel-one bench clean

%/.tools: pyproject.toml
	command -v chromium >/dev/null || (apt-get update -q && apt-get install -y -q chromium)
	$(PY) -m venv $*
	$*/bin/python -m pip install -q --disable-pip-version-check --upgrade $(BUILD_TOOLS)
	$*/bin/python -m pip install -q --disable-pip-version-check --upgrade $(TEST_TOOLS)
	touch $@

CMAKE_DEFINES ?=
DEFINES = -Ccmake.define.QLH_WERROR=$(WERROR) -Ccmake.define.QLH_BUILD_HUBSIM=$(HUBSIM) $(CMAKE_DEFINES)
install: $(VENV)/.tools
	$(VPY) $(PIP_INSTALL) -Cbuild-dir=$(BUILD_DIR) $(DEFINES) .

test: install
	$(VPY) -m pytest -q $(XDIST) $(PYTEST_ARGS)

asan: $(ASAN_VENV)/.tools
	$(APY) $(PIP_INSTALL) -Cbuild-dir=$(ASAN_BUILD_DIR) -Ccmake.build-type=RelWithDebInfo \
	  -Ccmake.define.QLH_SANITIZE=ON $(DEFINES) .
	$(ASAN_ENV) HYPOTHESIS_PROFILE=asan $(APY) -m pytest -q -p no:cacheprovider --capture=sys $(XDIST) $(PYTEST_ARGS)

# -X dev: debug hooks on the allocators (PyMem/PyObject API misuse, buffer
# overruns, calls without the interpreter lock), faulthandler, resource
# warnings. -W error: every warning, the module's included, fails its test.
# The workers run with the same options.
DEVMODE = -X dev -W error
devmode: install
	$(VPY) $(DEVMODE) -m pytest -q -p no:cacheprovider -W error \
	  $(call workers,$(abspath $(VPY)) $(DEVMODE)) $(PYTEST_ARGS)

# memcheck over a debug-info build of its own; see tools/valgrind-suite.
valgrind: $(VG_VENV)/.tools
	$(VGPY) $(PIP_INSTALL) -Cbuild-dir=$(VG_BUILD_DIR) -Ccmake.build-type=RelWithDebInfo $(DEFINES) .
	JOBS=$(VALGRIND_JOBS) tools/valgrind-suite $(VGPY) $(PYTEST_ARGS)

# What building the package needs, and nothing for the tests.
$(VENV)/.build-tools: pyproject.toml
	$(PY) -m venv $(VENV)
	$(VPY) -m pip install -q --disable-pip-version-check --upgrade $(BUILD_TOOLS)
	touch $@

demo: $(VENV)/.build-tools
	@echo "== building QuorvelLinkHub and installing it into $(VENV) (with its runtime dependency pyserial)"
	$(VPY) $(PIP_INSTALL) $(DEFINES) .
	@echo "== running examples/session.py against the virtual hub"
	$(VPY) examples/session.py

# tools/build-wheel: build, sdist, auditwheel repair; tests/packaging/test_wheel.py
# installs such a wheel into a fresh environment without a compiler.
# The 3.13 wheel is built in its own environment (WHEEL_VENV_3_13).
WHEEL_VENV_3_13 ?= .venv-3.13
wheel:
	$(MAKE) --no-print-directory wheel-one PYVER=3.12 PYTHON=
	$(MAKE) --no-print-directory wheel-one PYVER=3.13 PYTHON= VENV=$(WHEEL_VENV_3_13)

wheel-one: $(VENV)/.tools
	tools/build-wheel $(abspath $(VPY)) $(DIST)

bench: install
	$(VPY) bench/run.py
	$(VPY) bench/history_render.py
	$(VPY) bench/history_export.py
	$(VPY) bench/layer.py $(LAYER_BENCH_ARGS)
	$(VPY) bench/guardian.py

clean:
	rm -rf build $(DIST) $(VENV) $(ASAN_VENV) $(VG_VENV)
