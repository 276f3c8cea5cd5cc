# The same sources built the other ways they must give the same bits:
#   make test-aarch64  cross-built for 64-bit ARM Linux, the whole suite run under qemu-user
#   make test-ld64     x86-64 with -mlong-double-64 (long double a plain double, as with MSVC)
#   make test-clang    x86-64 with Clang
#   make test-tsan     the threaded tests under ThreadSanitizer
#   make test-platforms  all four
# Each installs what it needs from Debian's packages.
# Uses from the Makefile: deps, need_packages, build_variant, run_suite, MAIN_OPTIONS.

AARCH64_DIR ?= build-aarch64
LD64_DIR ?= build-ld64
CLANG_DIR ?= build-clang
TSAN_DIR ?= build-tsan
AARCH64_PACKAGES := g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 \
	libgtest-dev:arm64
# As the main build (the Makefile's MAIN_OPTIONS), on another platform.
PLATFORM_OPTIONS = $(MAIN_OPTIONS)

.PHONY: test-aarch64 test-ld64 test-clang test-tsan test-platforms

test-aarch64: deps
	$(call need_packages,$(AARCH64_PACKAGES))
	$(call build_variant,$(AARCH64_DIR),$(PLATFORM_OPTIONS) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake,plova_tests)
	$(call run_suite,$(AARCH64_DIR),,--timeout 600)

test-ld64: deps
	$(call build_variant,$(LD64_DIR),$(PLATFORM_OPTIONS) -DCMAKE_CXX_FLAGS=-mlong-double-64, \
	  plova_tests)
	$(call run_suite,$(LD64_DIR))

test-clang: deps
	$(call need_packages,clang)
	$(call build_variant,$(CLANG_DIR),$(PLATFORM_OPTIONS) -DCMAKE_CXX_COMPILER=clang++, \
	  plova_tests)
	$(call run_suite,$(CLANG_DIR))

# Conversions side by side and on several threads, of files and in memory, and streams side
# by side; a report fails the run.
test-tsan: deps
	$(call build_variant,$(TSAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVA_TSAN=ON, \
	  plova_tests)
	TSAN_OPTIONS=halt_on_error=1:exitcode=86 $(TSAN_DIR)/tests/plova_tests \
	  --gtest_filter='Library.*:Memory.*:Stream.OneStreamPerThread*'

test-platforms: test-aarch64 test-ld64 test-clang test-tsan
