# Everything a fresh machine needs: `make test` and `make demo` set up the venv themselves.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

.PHONY: all test demo bench build native deps clean

all: build

$(VENV)/.deps: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja
	$(PIP) install -q numpy scipy dnaio xopen isal zstandard rich click anndata h5py pytest "dask[distributed]"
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

bench: build
	@for f in bench/bench_*.py; do echo "== $$f"; $(PY) $$f || exit 1; done

clean:
	rm -rf build $(VENV) .pytest_cache
