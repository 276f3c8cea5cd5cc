# The Python package (python/, built by setup.py with the project's CMake) and its tests.
#   make python        builds the package and installs it, offline, into a virtual environment
#                      in the build folder, $(BUILD_DIR)/python-venv, made from Debian's Python
#                      with its packages (numpy, pytest, pybind11); use it as
#                      $(BUILD_DIR)/python-venv/bin/python
#   make test-python   make python, then the pytest suite in tests/python against the plova
#                      command of $(BUILD_DIR), plova-batch's on a local Dask cluster and the
#                      LV2 plugin of $(BUILD_DIR) in lilv-utils' hosts and ffmpeg among them,
#                      the C interface's library of $(BUILD_DIR) through ctypes (make test
#                      runs it too)
#   make wheel         a wheel of the package in $(BUILD_DIR)/dist, from the main build's core
#                      and the module that make python built (nothing compiled again)
#   make test-wheel    make wheel, then installs it with pip --no-deps into a new virtual
#                      environment, $(BUILD_DIR)/wheel-venv, and runs the pytest suite there
#                      with no compiler or build tool on PATH, as on a machine without them
# They install what they need from Debian's packages. The pytest suite runs on its own, not
# under ctest.
# Uses from the Makefile: need_packages, build_main (the core that the module links, the plova
# command that the suite compares with and the LV2 plugin that it runs in hosts),
# build_installed (the plova that the benchmarks measure), APT_PACKAGES, BUILD_DIR, JOBS,
# LTO_DIR. The Makefile's `make test` calls
# run_python_tests, and lists the skips of PYTEST_REPORT, both defined here.

# soundfile for shift_audio_file's formats. torch (python3-torch, 560 MB with its dependencies)
# is not installed for the suite: its tests of tensors and plova.torch skip without it.
PYTHON_PACKAGES := python3-venv python3-numpy python3-pytest python3-setuptools python3-wheel \
	python3-distributed python3-tqdm python3-soundfile \
	pybind11-dev python3-pybind11
# The LV2 hosts that tests/python/test_lv2.py runs the plugin of the main build in.
LV2_HOST_PACKAGES := lilv-utils ffmpeg
PY_VENV := $(BUILD_DIR)/python-venv
PY := $(PY_VENV)/bin/python
WHEEL_DIR := $(BUILD_DIR)/dist
WHEEL_VENV := $(BUILD_DIR)/wheel-venv

.PHONY: python test-python wheel test-wheel

# The venv sees Debian's packages (--system-site-packages); pip builds with them as they are
# (--no-build-isolation: an isolated build would download setuptools) and asks no index.
# setuptools works in $(BUILD_DIR)/python, and takes the core from the main build
# (PLOVA_CORE_BUILD), which it builds no further once built. The suite compares with that
# build's plova command. $(call pip_python,PIP COMMAND AND OPTIONS) runs pip so.
define pip_python
	$(call need_packages,$(APT_PACKAGES) $(PYTHON_PACKAGES))
	@test -x $(PY) || /usr/bin/python3 -m venv --system-site-packages $(PY_VENV)
	$(call build_main,plova)
	PLOVA_PYTHON_BUILD=$(BUILD_DIR)/python PLOVA_CORE_BUILD=$(abspath $(BUILD_DIR)) \
	  PLOVA_JOBS=$(JOBS) $(PY) -m pip $(1) --quiet --no-build-isolation --no-index .
endef

build_python = $(call pip_python,install)

# The suite's JUnit report, whose skips the end of `make test` lists with the C++ suite's.
PYTEST_REPORT := $(BUILD_DIR)/pytest.xml
define run_python_tests
	$(build_python)
	$(call need_packages,$(LV2_HOST_PACKAGES))
	$(call build_main,plova_lv2 plova_c)
	PLOVA_EXE=$(abspath $(BUILD_DIR))/plova PLOVA_LV2_PATH=$(abspath $(BUILD_DIR))/lv2 \
	  PLOVA_C_LIB=$(abspath $(BUILD_DIR))/capi/libplova_c.so \
	  PYTHONDONTWRITEBYTECODE=1 $(PY) -m pytest -p no:cacheprovider -rs \
	  --junitxml=$(PYTEST_REPORT) tests/python
endef

python:
	$(build_python)

test-python:
	$(run_python_tests)

# The wheel holds the module that make python built in $(BUILD_DIR)/python (setuptools finds
# it up to date) and the package's Python files; it is tagged for this Python and platform.
wheel:
	@rm -f $(WHEEL_DIR)/plova-*.whl
	$(call pip_python,wheel --no-deps --wheel-dir $(WHEEL_DIR))
	@ls $(WHEEL_DIR)/plova-*.whl

# The check runs in a new venv from a folder outside the checkout, so that Python imports the
# installed wheel; PATH holds the venv's own commands alone (plova-batch among them), and the
# check first shows that no compiler or build tool is found there.
NO_TOOLS := cc c++ gcc g++ clang cmake make ld
test-wheel: wheel
	rm -rf $(WHEEL_VENV)
	/usr/bin/python3 -m venv --system-site-packages $(WHEEL_VENV)
	cd $(WHEEL_VENV) && PATH=$(abspath $(WHEEL_VENV))/bin /bin/sh -c \
	  'for t in $(NO_TOOLS); do if command -v $$t; then echo "$$t on PATH"; exit 1; fi; done; \
	   bin/python -m pip install --quiet --no-deps --no-index $(abspath $(WHEEL_DIR))/plova-*.whl && \
	   bin/python -c "import plova; print(\"installed:\", plova.__file__)" && \
	   PLOVA_EXE=$(abspath $(BUILD_DIR))/plova PYTHONDONTWRITEBYTECODE=1 \
	   bin/python -m pytest -p no:cacheprovider -rs $(abspath tests/python)'

# make bench-python: the Python sections of bench/results.md (bench/python_bench.sh): the
# package against the C++ conversion and torchaudio, and the speech augmentation loop of
# plova.torch.PitchShift (float and int16) against torchaudio, with torchaudio installed for
# the comparison (and espeak-ng and ffmpeg for the speech). make bench runs the same sections
# into its own results, comparing with torchaudio only where it is installed already. The
# command line it compares with is plova as installed.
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
