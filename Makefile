# Thin wrapper over CMake and CTest. `make test` and `make demo` do the whole set-up on a new
# machine: missing Debian packages are installed with apt-get, nothing else is downloaded.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The builds that CMake runs through make print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
APT_PACKAGES := cmake g++ make libgtest-dev libbenchmark-dev libhwy-dev pkg-config

.PHONY: all deps build test test-lto demo clean

all: build

# Installs the named Debian packages when any is missing: as root directly, otherwise through
# sudo; without either it stops with the apt-get command to run (mk/need_packages.sh).
define need_packages
	@sh mk/need_packages.sh $(1)
endef

deps:
	$(call need_packages,$(APT_PACKAGES))

# Configuring says only what needs attention. The builds here have no link-time optimization:
# it would lengthen every build of the tests, and plova's speed is measured in `make bench`,
# which builds as installed.
QUIET_CONFIGURE = cmake --log-level=WARNING -S .
CONFIGURE = $(QUIET_CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPLOVA_LTO=OFF

build: deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The suite runs twice: built as above, then built with AddressSanitizer and
# UndefinedBehaviorSanitizer (leak checks on) and with plova's run-time checks of its invariants
# (platform/check.h, on with the sanitizers). Between the two, the Python package is built and
# its pytest suite run (mk/python.mk). Any report ends the process with status 86, which no test
# expects, so a report in a test or in the plova it runs fails the suite; a failed check aborts
# with its condition and place. Each pass builds only the tests and what they run. The
# sanitizer build is at -O1, the level the sanitizers are meant for, with line tables only, so
# reports still give file and line.
ASAN_DIR ?= build-asan
SANITIZER_ENV := ASAN_OPTIONS=exitcode=86:detect_leaks=1:strict_string_checks=1 \
	UBSAN_OPTIONS=exitcode=86:halt_on_error=1:print_stacktrace=1
SANITIZER_FLAGS := -O1 -g1 -DNDEBUG
# What `make test` takes on a fresh clone of a quiet two-core machine, told before it starts.
TEST_TIME := 5 minutes

# Runs the suite built in $(1), with the environment $(2) and further ctest options $(3); then
# lists every skipped test with the reason it gave.
define run_suite
	$(2) ctest --test-dir $(1) --output-on-failure --progress -j $(JOBS) --output-junit junit.xml $(3)
	@sh mk/print_skips.sh $(1)/junit.xml
endef

test: deps
	@echo "make test: builds the suite and runs it, then again with sanitizers;" \
	  "about $(TEST_TIME) on two cores"
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target plova_tests
	$(call run_suite,$(BUILD_DIR))
	$(run_python_tests)
	$(QUIET_CONFIGURE) -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVA_SANITIZE=ON \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SANITIZER_FLAGS)"
	cmake --build $(ASAN_DIR) -j $(JOBS) --target plova_tests
	$(call run_suite,$(ASAN_DIR),$(SANITIZER_ENV))

# The suite once more in the build that the library is installed from: Release with link-time
# optimization, as a plain `cmake -S . -B build` configures it. There the optimizer sees across
# files, and the bits must not depend on where it places code.
LTO_DIR ?= build-lto

test-lto: deps
	$(QUIET_CONFIGURE) -B $(LTO_DIR) -DCMAKE_BUILD_TYPE=Release -DPLOVA_LTO=ON
	cmake --build $(LTO_DIR) -j $(JOBS) --target plova_tests
	$(call run_suite,$(LTO_DIR))

clean:
	rm -rf $(BUILD_DIR) build-*

DEMO_DIR ?= out
DEMO_SHIFT ?= 7

# Builds plova and the example generator (Release, nothing else), makes the example and raises
# it by DEMO_SHIFT semitones.
demo: deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target plova make_example
	@mkdir -p $(DEMO_DIR)
	$(BUILD_DIR)/examples/make_example $(DEMO_DIR)/example.wav 8
	$(BUILD_DIR)/plova $(DEMO_DIR)/example.wav $(DEMO_DIR)/example_up$(DEMO_SHIFT).wav $(DEMO_SHIFT)
	@echo "input:  $(DEMO_DIR)/example.wav"
	@echo "output: $(DEMO_DIR)/example_up$(DEMO_SHIFT).wav"

# Further targets (benchmarks, fuzzing, documentation) live in mk/.
-include mk/*.mk
