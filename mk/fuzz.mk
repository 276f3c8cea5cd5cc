# `make fuzz`: builds the libFuzzer targets in fuzz/ with clang (the main project configured
# with PLOVA_FUZZ), takes the seed corpus from the main build and runs each target for
# FUZZ_SECONDS. A target stops with an error at its first crash, leak or failed check, and the
# make fails; the input that caused it is left in $(FUZZ_DIR)/crashes/.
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

# The targets run side by side, each on a core of its own, into logs that are printed when both
# have ended.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/crashes
	@status=0; pids=; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  seeds=$(SEEDS_DIR)/$${t%_fuzz}; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=20 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- \
	    $(FUZZ_DIR)/corpus/$$t $$seeds > $(FUZZ_DIR)/$$t.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; for pid in $$pids; do wait $$pid || status=1; done; \
	for t in $(FUZZ_TARGETS); do echo "== $$t"; cat $(FUZZ_DIR)/$$t.log; done; exit $$status
