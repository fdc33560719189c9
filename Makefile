# Everything a fresh machine needs: `make test` and `make demo` set up the venv themselves.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: all test demo bench build native deps clean kmc jellyfish browser kb fuzz fuzz-deps test-asan

# Fuzzing: every harness in fuzz/ for FUZZ_SECONDS each (coverage-guided with atheris).
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES := $(wildcard fuzz/fuzz_*.py)
# The sanitizer build: its own venv and CMake build directory, the same sources.
ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_FUZZ_SECONDS ?= 20
LIBASAN = $(shell $${CXX:-g++} -print-file-name=libasan.so)
# libstdc++ is preloaded too: ASan resolves the real __cxa_throw at start-up, before the interpreter
# loads the first C++ extension.
LIBSTDCXX = $(shell $${CXX:-g++} -print-file-name=libstdc++.so)
ASAN_ENV = LD_PRELOAD="$(LIBASAN) $(LIBSTDCXX)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc

all: build

# scanpy is for the tests that open our outputs the way users do (sc.read_10x_mtx, sc.pl.spatial).
$(VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja
	$(PIP) install -q numpy scipy dnaio xopen isal zstandard rich click anndata h5py pillow pytest mypy "dask[distributed]"
	$(PIP) install -q scanpy
	touch $@

deps: $(VENV)/.deps

# Incremental: the CMake build directory persists under build/.
build: deps
	$(PIP) install -q --no-build-isolation --no-deps -e .

# The same build with every compiler command and message shown (warnings included).
native: deps
	$(PIP) install -v --no-build-isolation --no-deps --config-settings=build.verbose=true -e .

test: build
	$(PY) -m pytest tests

demo: build
	$(PY) -m tesko.demo

# Debian packages that benchmarks and tests compare with or need, installed when missing and we may
# (root or sudo); what needs them is skipped otherwise. $(call apt_tool,COMMAND,PACKAGE,WHAT IS SKIPPED)
define apt_tool
	@if ! command -v $(1) >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; elif sudo -n true 2>/dev/null; then SUDO=sudo; else SUDO=none; fi; \
	  if [ "$$SUDO" = none ]; then echo "$(2) not installed and no root or sudo: $(3) skipped"; \
	  else $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $(2) \
	    || echo "$(2) could not be installed: $(3) skipped"; fi; \
	fi
endef

# The ingestion benchmark compares against the k-mer counter kmc.
kmc:
	$(call apt_tool,kmc,kmc,its comparison is)

# The report tests open the web reports in headless chromium.
browser:
	$(call apt_tool,chromium,chromium,the browser tests are)

# The query benchmark compares `tesko query` with jellyfish.
jellyfish:
	$(call apt_tool,jellyfish,jellyfish,its comparison is)

# The accuracy benchmark runs kallisto | bustools beside tesko through kb-python (from PyPI, which ships
# both binaries). It lives in a venv of its own: it brings scanpy, numba and some fifty other packages
# the project's venv does not need. Where it cannot be installed, that comparison is skipped.
KB_VENV := .venv-kb
kb: $(KB_VENV)/.deps

$(KB_VENV)/.deps:
	@$(PYTHON) -m venv $(KB_VENV) && $(KB_VENV)/bin/python -m pip install -q --upgrade pip \
	  && $(KB_VENV)/bin/python -m pip install -q kb-python && touch $@ \
	  || echo "kb-python could not be installed: its comparison is skipped"

bench: build kmc jellyfish kb
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

$(VENV)/.fuzzdeps: $(VENV)/.deps
	$(PIP) install -q atheris
	touch $@

fuzz-deps: deps $(VENV)/.fuzzdeps

fuzz: build fuzz-deps
	@for h in $(FUZZ_HARNESSES); do echo "== $$h"; $(PY) $$h --seconds $(FUZZ_SECONDS) 2>&1 | \
	  grep -E "^(Done|fuzz |stat::number_of_executed_units)|Error|error|Traceback|SUMMARY" ; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; done

$(ASAN_VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip
	$(ASAN_PY) -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja
	$(ASAN_PY) -m pip install -q numpy scipy dnaio xopen isal zstandard rich click anndata h5py pillow pytest "dask[distributed]" atheris
	touch $@

# The suite and a short pass of every fuzz harness with the extension built under AddressSanitizer
# and UndefinedBehaviorSanitizer (the interpreter itself is not instrumented: libasan is preloaded
# and leak detection is off).
test-asan: $(ASAN_VENV)/.deps
	$(ASAN_PY) -m pip install -q --no-build-isolation --no-deps -e . \
	  -C build-dir=build-asan/{wheel_tag} -C cmake.build-type=RelWithDebInfo -C cmake.define.TESKO_SANITIZE=ON
	$(ASAN_ENV) $(ASAN_PY) -m pytest tests -p no:cacheprovider -s -q
	@for h in $(FUZZ_HARNESSES); do echo "== $$h (sanitized)"; \
	  $(ASAN_ENV) $(ASAN_PY) $$h --seconds $(ASAN_FUZZ_SECONDS) --corpus build-asan/fuzz-corpus/$$(basename $$h .py) 2>&1 | \
	  grep -E "^(Done|fuzz )|Error|error|Traceback|SUMMARY|runtime error" ; \
	  test $${PIPESTATUS[0]} -eq 0 || exit 1; done

clean:
	rm -rf build build-asan $(VENV) $(ASAN_VENV) $(KB_VENV) .pytest_cache
