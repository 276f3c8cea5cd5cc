# Thin wrapper over CMake and CTest. `make test` and `make demo` do the whole set-up on a new
# machine: missing Debian packages are installed with apt-get, nothing else is downloaded.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The builds that CMake runs through make print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
APT_PACKAGES := cmake g++ make libgtest-dev libbenchmark-dev libhwy-dev pkg-config lv2-dev

.PHONY: all deps build test test-lto demo clean

all: build

# Installs the named Debian packages when any is missing: as root directly, otherwise through
# sudo; without either it stops with the apt-get command to run (mk/need_packages.sh).
define need_packages
	@sh mk/need_packages.sh $(1)
endef

deps:
	$(call need_packages,$(APT_PACKAGES))

# The one recipe that configures and builds a variant of the project: $(call build_variant,
# FOLDER,CMAKE OPTIONS,TARGETS,ENVIRONMENT,SOURCE) configures SOURCE (the project itself when
# empty) into FOLDER with the options, then builds the targets (all when empty), both commands
# run with the environment given. Configuring says only what needs attention. A variant that is
# up to date costs a few seconds, so the targets below share builds by calling this with the
# same folder and options.
define build_variant
	$(4) cmake --log-level=WARNING -S $(or $(5),.) -B $(1) $(2)
	$(4) cmake --build $(1) -j $(JOBS)$(if $(strip $(3)), --target $(strip $(3)))
endef

# The main build, shared by `make build`, the first pass of `make test`, the Python package's
# core, test-cpus, test-web's native plova, the fuzzers' seeds, demo and docs: Release without
# link-time optimization, which would lengthen every build of the tests (plova's speed is
# measured in `make bench`, which builds as installed), and position-independent, as the
# Python module that links the core needs it. $(call build_main,TARGETS)
MAIN_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DPLOVA_LTO=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
build_main = $(call build_variant,$(BUILD_DIR),$(MAIN_OPTIONS),$(1))

# The build that the library is installed from, as a plain `cmake -S . -B build` configures it:
# Release with link-time optimization. `make test-lto` runs the suite there, and the benchmarks
# and `make quality` measure its plova. $(call build_installed,TARGETS)
LTO_DIR ?= build-lto
LTO_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DPLOVA_LTO=ON
build_installed = $(call build_variant,$(LTO_DIR),$(LTO_OPTIONS),$(1))

# The fuzzers' seed corpus, well-formed files in every format and the hostile inputs (fuzz/):
# made in the main build by its target fuzz_seeds, again only when the generator changed. The
# fuzzers and test-web's comparison of the command lines read it.
SEEDS_DIR = $(BUILD_DIR)/fuzz/seeds

build: deps
	$(call build_main,)

# The suite runs twice: built as above, then built with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak checks on) and with plova's run-time checks of its invariants
# (platform/check.h, on with the sanitizers). Between the two, the Python package is built and
# its pytest suite run (mk/python.mk). Any report ends the process with status 86, which no test
# expects, so a report in a test or in the plova it runs fails the suite; a failed check aborts
# with its condition and place. Each pass builds only the tests and what they run. The
# sanitizer build is at -O1, the level the sanitizers are meant for, with line tables only, so
# reports still give file and line.
ASAN_DIR ?= build-asan
SANITIZER_FLAGS := -O1 -g1 -DNDEBUG
ASAN_BUILD_OPTIONS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVA_SANITIZE=ON \
	"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SANITIZER_FLAGS)"
SANITIZER_ENV := ASAN_OPTIONS=exitcode=86:detect_leaks=1:strict_string_checks=1 \
	UBSAN_OPTIONS=exitcode=86:halt_on_error=1:print_stacktrace=1
# What `make test` takes on a fresh clone of a quiet two-core machine, told before it starts.
TEST_TIME := 5 minutes

# Runs the suite built in $(1), with the environment $(2) and further ctest options $(3) (-L
# LABEL picks the tests of a label); then lists every skipped test with the reason it gave.
# Every test has one label (tests/CMakeLists.txt: unit, end-to-end, differential, platform), and
# ctest ends with the time and number of tests of each label that ran.
define run_suite
	$(2) ctest --test-dir $(1) --output-on-failure --progress -j $(JOBS) --output-junit junit.xml $(3)
	@python3 mk/print_skips.py $(1)/junit.xml
endef

# The end of `make test`: every skip of its three passes again, and apart those that leave a
# promise unchecked on this machine (an overlay, a FIFO, a full pipe that a test could not set
# up; mk/print_skips.py). UNCHECKED_PROMISES=fail makes them fail the target (.ci/run as root,
# where every one can run).
UNCHECKED_PROMISES ?= allow
define print_all_skips
	@python3 mk/print_skips.py $(if $(filter fail,$(UNCHECKED_PROMISES)),--fail-unchecked) \
	  $(BUILD_DIR)/junit.xml $(PYTEST_REPORT) $(ASAN_DIR)/junit.xml
endef

test: deps
	@echo "make test: builds the suite and runs it, then again with sanitizers;" \
	  "about $(TEST_TIME) on two cores"
	$(call build_main,plova_tests)
	$(call run_suite,$(BUILD_DIR))
	$(run_python_tests)
	$(call build_variant,$(ASAN_DIR),$(ASAN_BUILD_OPTIONS),plova_tests)
	$(call run_suite,$(ASAN_DIR),$(SANITIZER_ENV))
	$(print_all_skips)

# The suite once more in the installed build (above). There the optimizer sees across files,
# and the bits must not depend on where it places code.
test-lto: deps
	$(call build_installed,plova_tests)
	$(call run_suite,$(LTO_DIR))

clean:
	rm -rf $(BUILD_DIR) build-*

DEMO_DIR ?= out
DEMO_SHIFT ?= 7

# Builds plova and the example generator (Release, nothing else), makes the example and raises
# it by DEMO_SHIFT semitones.
demo: deps
	$(call build_main,plova make_example)
	@mkdir -p $(DEMO_DIR)
	$(BUILD_DIR)/examples/make_example $(DEMO_DIR)/example.wav 8
	$(BUILD_DIR)/plova $(DEMO_DIR)/example.wav $(DEMO_DIR)/example_up$(DEMO_SHIFT).wav $(DEMO_SHIFT)
	@echo "input:  $(DEMO_DIR)/example.wav"
	@echo "output: $(DEMO_DIR)/example_up$(DEMO_SHIFT).wav"

# Further targets (benchmarks, fuzzing, documentation) live in mk/. They use what is defined
# here (each says what at its top) and nothing from each other, but for test-python's recipe,
# which `make test` calls from mk/python.mk.
-include mk/*.mk
