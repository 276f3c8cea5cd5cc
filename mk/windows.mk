# plova for 64-bit Windows, cross-built here with Debian's MinGW-w64 (cmake/mingw-w64.cmake):
#   make windows       build-windows/plova.exe, static: it needs no DLL beyond Windows' own
#   make test-windows  the suite built for Windows (GoogleTest from Debian's sources) and run
#                      under wine, headless, in a wine prefix of its own in the build folder
# Each installs what it needs from Debian's packages; nothing else is downloaded.
# Uses from the Makefile: deps, need_packages, build_variant.

WINDOWS_DIR ?= build-windows
WINDOWS_PACKAGES := g++-mingw-w64-x86-64
WINDOWS_TEST_PACKAGES := googletest wine64
MINGW_OBJDUMP := x86_64-w64-mingw32-objdump
# Windows' own DLLs, which every Windows has: plova.exe may import from these only.
WINDOWS_SYSTEM_DLLS := kernel32.dll msvcrt.dll shell32.dll
# GoogleTest from the sources that Debian's googletest package ships, built with MinGW.
GTEST_SOURCE := /usr/src/googletest
WINDOWS_GTEST_DIR = $(WINDOWS_DIR)/googletest
WINDOWS_GTEST_PREFIX = $(abspath $(WINDOWS_DIR))/googletest-install
WINDOWS_GTEST_OPTIONS = -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64.cmake) \
	-DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX=$(WINDOWS_GTEST_PREFIX)
# Highway's headers are the build machine's, seen through a folder of their own: the folder that
# holds them, /usr/include, holds glibc's headers too, which must not reach a Windows build.
WINDOWS_HWY_INCLUDE = $(abspath $(WINDOWS_DIR))/hwy-include
# wine without a display: no first-run dialogs (no Mono or Gecko), no debug chatter.
WINE := /usr/lib/wine/wine64
WINESERVER := /usr/lib/wine/wineserver64
WINE_ENV = WINEPREFIX=$(abspath $(WINDOWS_DIR))/wine WINELOADER=$(WINE) WINEDEBUG=-all \
	WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

WINDOWS_OPTIONS = -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	-DCMAKE_BUILD_TYPE=Release -DPLOVA_LTO=OFF -DPLOVA_HWY_INCLUDE=$(WINDOWS_HWY_INCLUDE)

.PHONY: windows test-windows

windows: deps
	$(call need_packages,$(WINDOWS_PACKAGES))
	@mkdir -p $(WINDOWS_HWY_INCLUDE)
	@ln -sfn /usr/include/hwy $(WINDOWS_HWY_INCLUDE)/hwy
	$(call build_variant,$(WINDOWS_DIR),$(WINDOWS_OPTIONS) -DPLOVA_BUILD_TESTS=OFF,plova)
	@sh mk/check_dlls.sh $(MINGW_OBJDUMP) $(WINDOWS_DIR)/plova.exe $(WINDOWS_SYSTEM_DLLS)

# The tests start plova.exe themselves, and run with PLOVA_TEST_BIG_FILES set: the file over
# 4 GiB is converted too. Skipped tests are listed with their reasons and counted by label.
# wineboot returns while it is still setting up a new prefix, and the first program that the
# tests started could then fail to start: wineserver -w waits until the set-up has ended.
test-windows: windows
	$(call need_packages,$(WINDOWS_TEST_PACKAGES))
	$(call build_variant,$(WINDOWS_GTEST_DIR),$(WINDOWS_GTEST_OPTIONS),install,,$(GTEST_SOURCE))
	$(call build_variant,$(WINDOWS_DIR),$(WINDOWS_OPTIONS) -DPLOVA_BUILD_TESTS=ON \
	  -DCMAKE_PREFIX_PATH=$(WINDOWS_GTEST_PREFIX) \
	  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST,plova_tests)
	$(WINE_ENV) $(WINE) wineboot --init
	$(WINE_ENV) $(WINESERVER) -w
	$(WINE_ENV) PLOVA_TEST_BIG_FILES=1 $(WINE) $(WINDOWS_DIR)/tests/plova_tests.exe \
	  --gtest_output=xml:$(WINDOWS_DIR)/tests/results.xml
	@sh mk/print_gtest_skips.sh $(WINDOWS_DIR)/tests/results.xml
