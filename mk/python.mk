# The Python package (python/, built by setup.py with the project's CMake) and its tests.
#   make python        builds the package and installs it, offline, into a virtual environment
#                      in the build folder, $(BUILD_DIR)/python-venv, made from Debian's Python
#                      with its packages (numpy, pytest, pybind11); use it as
#                      $(BUILD_DIR)/python-venv/bin/python
#   make test-python   make python, then the pytest suite in tests/python against the plova
#                      command of $(BUILD_DIR), plova-batch's on a local Dask cluster and the
#                      LV2 plugin of $(BUILD_DIR) in lilv-utils' hosts and ffmpeg among them
#                      (make test runs it too)
# Both install what they need from Debian's packages. The pytest suite runs on its own, not
# under ctest.
# Uses from the Makefile: need_packages, build_main (the core that the module links, the plova
# command that the suite compares with and the LV2 plugin that it runs in hosts),
# build_installed (the plova that the benchmarks measure), APT_PACKAGES, BUILD_DIR, JOBS,
# LTO_DIR. The Makefile's `make test` calls
# run_python_tests, defined here.

PYTHON_PACKAGES := python3-venv python3-numpy python3-pytest python3-setuptools python3-wheel \
	python3-distributed python3-tqdm \
	pybind11-dev python3-pybind11
# The LV2 hosts that tests/python/test_lv2.py runs the plugin of the main build in.
LV2_HOST_PACKAGES := lilv-utils ffmpeg
PY_VENV := $(BUILD_DIR)/python-venv
PY := $(PY_VENV)/bin/python

.PHONY: python test-python

# The venv sees Debian's packages (--system-site-packages); pip builds with them as they are
# (--no-build-isolation: an isolated build would download setuptools) and asks no index.
# setuptools works in $(BUILD_DIR)/python, and takes the core from the main build
# (PLOVA_CORE_BUILD), which it builds no further once built. The suite compares with that
# build's plova command.
define build_python
	$(call need_packages,$(APT_PACKAGES) $(PYTHON_PACKAGES))
	@test -x $(PY) || /usr/bin/python3 -m venv --system-site-packages $(PY_VENV)
	$(call build_main,plova)
	PLOVA_PYTHON_BUILD=$(BUILD_DIR)/python PLOVA_CORE_BUILD=$(abspath $(BUILD_DIR)) \
	  PLOVA_JOBS=$(JOBS) $(PY) -m pip install --quiet --no-build-isolation --no-index .
endef

define run_python_tests
	$(build_python)
	$(call need_packages,$(LV2_HOST_PACKAGES))
	$(call build_main,plova_lv2)
	PLOVA_EXE=$(abspath $(BUILD_DIR))/plova PLOVA_LV2_PATH=$(abspath $(BUILD_DIR))/lv2 \
	  PYTHONDONTWRITEBYTECODE=1 $(PY) -m pytest -p no:cacheprovider -rs tests/python
endef

python:
	$(build_python)

test-python:
	$(run_python_tests)

# make bench-python: the Python section of bench/results.md (bench/python_bench.sh), with
# torchaudio installed for the comparison. make bench runs the same section into its own
# results, comparing with torchaudio only where it is installed already. The command line it
# compares with is plova as installed.
BENCH_TORCHAUDIO ?= 1
define bench_python
	$(build_python)
	$(call build_installed,plova make_example)
	$(1) bash bench/python_bench.sh $(PY) "$$(echo $(BUILD_DIR)/python/temp.*/stage)" \
	  $(LTO_DIR)/plova $(LTO_DIR)/examples/make_example
endef

.PHONY: bench-python
bench-python:
	$(call bench_python,BENCH_TORCHAUDIO=$(BENCH_TORCHAUDIO))

# make bench-batch: the "Many files (plova-batch)" section of bench/results.md
# (bench/batch_bench.sh): 2,000 five-second clips on one local worker and on two, against
# xargs -P 2 over the command line. make bench runs it into its own results too.
define bench_batch
	$(build_python)
	$(call build_installed,plova make_example)
	bash bench/batch_bench.sh $(PY) $(LTO_DIR)/plova $(LTO_DIR)/examples/make_example
endef

.PHONY: bench-batch
bench-batch:
	$(bench_batch)
