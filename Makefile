# Everything a fresh machine needs: `make test` and `make demo` set up the venv themselves.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: all test demo bench build native deps clean kmc

all: build

$(VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja
	$(PIP) install -q numpy scipy dnaio xopen isal zstandard rich click anndata h5py pytest mypy "dask[distributed]"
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

# The ingestion benchmark compares against the Debian k-mer counter kmc; it is installed when
# missing and we may (root or sudo), and that comparison is skipped otherwise.
kmc:
	@if ! command -v kmc >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; elif sudo -n true 2>/dev/null; then SUDO=sudo; else SUDO=none; fi; \
	  if [ "$$SUDO" = none ]; then echo "kmc not installed and no root or sudo: its comparison is skipped"; \
	  else $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq kmc \
	    || echo "kmc could not be installed: its comparison is skipped"; fi; \
	fi

bench: build kmc
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf build $(VENV) .pytest_cache
