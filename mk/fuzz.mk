# `make fuzz`: builds the libFuzzer targets in fuzz/ with clang (the main project configured
# with PLOVA_FUZZ), takes the seed corpus from the main build and runs each target for
# FUZZ_SECONDS. Stops with an error at the first crash, leak or failed check; the input that
# caused it is left in $(FUZZ_DIR)/crashes/.
# Uses from the Makefile: deps, need_packages, build_variant, build_main (the seed generator and
# its corpus, SEEDS_DIR).

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_MAX_LEN ?= 4096
FUZZ_TARGETS := header_fuzz run_fuzz
FUZZ_PACKAGES := clang libclang-rt-14-dev
FUZZ_OPTIONS := -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVA_FUZZ=ON \
	-DPLOVA_BUILD_TESTS=OFF

.PHONY: fuzz fuzz-deps fuzz-build

fuzz-deps: deps
	$(call need_packages,$(FUZZ_PACKAGES))

fuzz-build: fuzz-deps
	$(call build_variant,$(FUZZ_DIR),$(FUZZ_OPTIONS),$(FUZZ_TARGETS))
	$(call build_main,fuzz_seeds)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/crashes
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  seeds=$(SEEDS_DIR)/$${t%_fuzz}; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=20 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- \
	    $(FUZZ_DIR)/corpus/$$t $$seeds; \
	done
