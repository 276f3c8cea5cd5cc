# Benchmarks.
#   make bench          plova against sox, soundstretch and rubberband, and the copy floors cp
#                       and sox, on 1-minute and 10-minute files; peak memory on a 1-hour file;
#                       the microbenchmarks in bench/; the Python package (mk/python.mk: make
#                       bench-python), plova-batch (make bench-batch), the stream (make
#                       bench-stream), the LV2 plugin (make bench-lv2) and the WebAssembly build.
#                       Prints the tables and writes them to build-bench/results.md. Installs
#                       hyperfine, sox, soundstretch, rubberband-cli, time and linux-perf when
#                       missing. Best run on an idle machine.
#   make bench-refresh  copies the last results over the committed bench/results.md
#   make bench-stream   the stream against the conversion in memory on one core, into the
#                       "Stream" section of bench/results.md (make bench runs it too)
#   make bench-lv2      the LV2 plugin against rubberband-lv2 through ffmpeg, and its run() in
#                       blocks of 64 frames on one core, into the "LV2 plugin" section of
#                       bench/results.md (make bench runs it too)
# Uses from the Makefile: deps, build_variant. bench/run_bench.sh makes its own build, with the
# microbenchmarks, and runs the other sections through make.

BENCH_BUILD_DIR ?= build-bench

.PHONY: bench bench-refresh bench-stream bench-lv2

bench: deps
	BENCH_BUILD_DIR=$(BENCH_BUILD_DIR) bash bench/run_bench.sh

# The build that bench/run_bench.sh makes, for the stream's benchmark alone.
bench-stream: deps
	$(call build_variant,$(BENCH_BUILD_DIR),-DCMAKE_BUILD_TYPE=Release -DPLOVA_BUILD_BENCH=ON \
	  -DPLOVA_BUILD_TESTS=OFF,stream_bench)
	bash bench/stream_bench.sh $(BENCH_BUILD_DIR)/bench/stream_bench

# The same build, for the plugin's benchmark alone.
bench-lv2: deps
	$(call build_variant,$(BENCH_BUILD_DIR),-DCMAKE_BUILD_TYPE=Release -DPLOVA_BUILD_BENCH=ON \
	  -DPLOVA_BUILD_TESTS=OFF,lv2_bench make_example)
	bash bench/lv2_bench.sh $(BENCH_BUILD_DIR)

bench-refresh:
	@test -f $(BENCH_BUILD_DIR)/results.md || \
	  { echo "no $(BENCH_BUILD_DIR)/results.md yet: run make bench first" >&2; exit 1; }
	cp $(BENCH_BUILD_DIR)/results.md bench/results.md
