# The suite's arithmetic on an older x86-64 CPU:
#   make test-cpus   runs the differential, regression and arithmetic tests under
#                    qemu-x86_64 -cpu Nehalem (SSE4.2, no AVX, AVX2 or AVX-512) and checks that
#                    the instruction sets it lacks were skipped by name, not failed.
# Not Haswell: Debian's qemu 7.2 mis-executes AVX2 gathers (a fault on readable memory), so an
# AVX2-without-AVX-512 CPU cannot be emulated here; every built instruction set is still forced
# in turn natively by the differential tests.
# Uses from the Makefile: deps, need_packages, build_main (the suite of the main build, the one
# that `make test` runs first, so after it nothing is built again), BUILD_DIR.

# The log of the run under qemu, which runs the tests in $(JOBS) shards side by side.
CPU_LOG = $(BUILD_DIR)/cpu.log
CPU_MODEL ?= Nehalem
CPU_TESTS := FastPath.*:Regression*:Extended*:CliPitch*:Interp*

.PHONY: test-cpus

test-cpus: deps
	$(call need_packages,qemu-user)
	$(call build_main,plova_tests)
	@status=0; pids=; for shard in $$(seq 0 $$(($(JOBS) - 1))); do \
	  GTEST_TOTAL_SHARDS=$(JOBS) GTEST_SHARD_INDEX=$$shard qemu-x86_64 -cpu $(CPU_MODEL) \
	    $(BUILD_DIR)/tests/plova_tests --gtest_filter='$(CPU_TESTS)' > $(CPU_LOG).$$shard 2>&1 & \
	  pids="$$pids $$!"; \
	done; for pid in $$pids; do wait $$pid || status=1; done; \
	cat $(CPU_LOG).* > $(CPU_LOG); rm -f $(CPU_LOG).*; \
	grep -E 'Skipped|lacks|PASSED|FAILED|tests ran' $(CPU_LOG); exit $$status
	@grep -q 'this CPU lacks them: AVX3, AVX2$$' $(CPU_LOG) || \
	  { echo "plova: AVX2 and AVX3 were not skipped under $(CPU_MODEL)"; exit 1; }
