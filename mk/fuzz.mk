# `make fuzz`: builds the libFuzzer targets in fuzz/ with clang, writes the seed corpus and runs
# each target for FUZZ_SECONDS. Stops with an error at the first crash, leak or failed check;
# the input that caused it is left in $(FUZZ_DIR)/crashes/.

FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_MAX_LEN ?= 4096
FUZZ_TARGETS := header_fuzz run_fuzz
FUZZ_PACKAGES := cmake make clang libclang-rt-14-dev

.PHONY: fuzz fuzz-deps fuzz-build

fuzz-deps:
	$(call need_packages,$(FUZZ_PACKAGES))

fuzz-build: fuzz-deps
	cmake -S fuzz -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	rm -rf $(FUZZ_DIR)/seeds
	$(FUZZ_DIR)/make_seeds $(FUZZ_DIR)/seeds
	@mkdir -p $(FUZZ_DIR)/crashes
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  seeds=$(FUZZ_DIR)/seeds/$${t%_fuzz}; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_DIR)/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=20 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/crashes/$$t- \
	    $(FUZZ_DIR)/corpus/$$t $$seeds; \
	done
