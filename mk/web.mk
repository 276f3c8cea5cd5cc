# plova in WebAssembly, built with Debian's emscripten.
#   make web        the page into build-web/site/ (index.html, its scripts, the modules, the
#                   service worker), the same page as one file that works opened from disk,
#                   build-web/plova.html, and the command line for node:
#                   node build-web/plova.js IN.wav OUT.wav KEY
#   make test-web   the test suite built with emscripten and run under node (skips counted by
#                   label), the command line under node against the native one, and the page
#                   in Debian's headless Chromium driven by puppeteer-core (tests/web/)
#   make bench-web  the node build against native plova on one core, and the sizes of the site
#                   and of the single file, into bench/results.md (make bench runs it too)
# Each installs what it needs from Debian's packages and, for the browser, from npm.
# Uses from the Makefile: deps, need_packages, build_variant, build_main (test-web's native
# plova, the example generator and the fuzzers' seeds, SEEDS_DIR), build_installed (the native
# plova that bench-web measures), BUILD_DIR, LTO_DIR.

WEB_DIR ?= build-web
WEB_PACKAGES := cmake make emscripten nodejs libhwy-dev
WEB_TEST_PACKAGES := libgtest-dev g++ chromium sox
# emcc runs the first python3 on PATH: Debian's emscripten is built for the system one. Its
# JavaScript tools need node to find Debian's acorn. EM_CACHE stays unset: Debian ships the
# system libraries prebuilt in the default cache, and a cache of our own would rebuild them.
WEB_ENV := EMSDK_PYTHON=/usr/bin/python3 NODE_PATH=/usr/share/nodejs
EMSCRIPTEN_TOOLCHAIN := /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake
# Highway's headers, outside the emscripten sysroot that the toolchain confines searches to.
WEB_HWY := $(WEB_DIR)/hwy-include
WEB_OPTIONS = -DCMAKE_TOOLCHAIN_FILE=$(EMSCRIPTEN_TOOLCHAIN) \
	-DCMAKE_CROSSCOMPILING_EMULATOR=/usr/bin/node -DCMAKE_BUILD_TYPE=Release \
	-DPLOVA_LTO=OFF -DPLOVA_HWY_INCLUDE=$(abspath $(WEB_HWY)) \
	-DPLOVA_WEB_OUT=$(abspath $(WEB_DIR)) -DPLOVA_WEB_SITE=$(abspath $(WEB_DIR))/site
WEB_SIMD := -DPLOVA_WEB_SIMD=ON
WEB_THREADS = -DPLOVA_WEB_THREADS=ON -DCMAKE_CXX_FLAGS=-pthread -DCMAKE_EXE_LINKER_FLAGS=-pthread
WEB_GTEST := $(abspath $(WEB_DIR))/gtest-install
# $(call build_web,FOLDER,OPTIONS,TARGETS): a build with emscripten.
build_web = $(call build_variant,$(WEB_DIR)/$(1),$(WEB_OPTIONS) $(2),$(3),$(WEB_ENV))

.PHONY: web web-deps test-web bench-web

web-deps:
	$(call need_packages,$(WEB_PACKAGES))
	@mkdir -p $(WEB_HWY) && ln -sfn /usr/include/hwy $(WEB_HWY)/hwy

# Three builds of the page's module: portable (no SIMD, no threads) for engines without
# WebAssembly SIMD; with SIMD; with SIMD and threads for cross-origin isolated pages, which also
# makes the command line for node (threads let node handle signals while it converts). Then the
# site's service worker and the single-file page.
web: web-deps
	$(call build_web,portable,-DPLOVA_BUILD_TESTS=OFF,plova_page)
	$(call build_web,simd,$(WEB_SIMD) -DPLOVA_BUILD_TESTS=OFF,plova_page plova_site)
	$(call build_web,mt,$(WEB_SIMD) $(WEB_THREADS) -DPLOVA_BUILD_TESTS=OFF,plova_page_mt plova)
	node web/bundle.mjs $(WEB_DIR)/site $(WEB_DIR)/plova.html
	@echo "site: $(WEB_DIR)/site (serve it with any static file server)"
	@echo "single file: $(WEB_DIR)/plova.html (open it from disk)"
	@echo "command line: node $(WEB_DIR)/plova.js IN.wav OUT.wav KEY_SHIFT"

# GoogleTest from Debian's sources, built with emscripten and threads for the suite.
$(WEB_GTEST)/lib/cmake/GTest/GTestConfig.cmake: | web-deps
	$(call need_packages,libgtest-dev)
	$(call build_variant,$(WEB_DIR)/gtest,-DCMAKE_TOOLCHAIN_FILE=$(EMSCRIPTEN_TOOLCHAIN) \
	  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_CXX_FLAGS=-pthread \
	  -DCMAKE_INSTALL_PREFIX=$(WEB_GTEST),install,$(WEB_ENV),/usr/src/googletest)

test-web: deps web $(WEB_GTEST)/lib/cmake/GTest/GTestConfig.cmake
	$(call need_packages,$(WEB_TEST_PACKAGES))
	@command -v npm >/dev/null || sh mk/need_packages.sh npm
	$(call build_web,mt,$(WEB_SIMD) $(WEB_THREADS) -DPLOVA_BUILD_TESTS=ON \
	  -DGTest_DIR=$(WEB_GTEST)/lib/cmake/GTest,plova_tests)
	node tests/web/run_suite.mjs $(WEB_DIR)/mt/tests/plova_tests.js
	$(call build_main,plova make_example fuzz_seeds)
	bash tests/web/cli_check.sh $(BUILD_DIR)/plova $(WEB_DIR)/plova.js \
	  $(BUILD_DIR)/examples/make_example $(SEEDS_DIR)/header
	cd tests/web && npm ci --no-audit --no-fund
	node tests/web/browser_test.mjs --site $(WEB_DIR)/site --single $(WEB_DIR)/plova.html \
	  --plova $(BUILD_DIR)/plova \
	  --example $(BUILD_DIR)/examples/make_example --screenshot $(WEB_DIR)/screenshot.png

bench-web: web deps
	$(call need_packages,bc time)
	$(call build_installed,plova make_example)
	bash bench/web_bench.sh $(LTO_DIR)/plova $(LTO_DIR)/examples/make_example
