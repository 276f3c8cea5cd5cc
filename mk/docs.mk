# Documentation pictures and source formatting.
#   make docs          spectrograms of the demo example before and after a shift, into docs/
#   make format        clang-format -i on every C++ source file of the project
#   make format-check  fails when a C++ source file is not formatted
# Uses from the Makefile: build (the main build), need_packages, BUILD_DIR.

DOCS_WORK = $(BUILD_DIR)/docs
DOCS_SHIFT ?= 7
# The example's notes and their harmonics, raised a fifth, stay below 6 kHz; resampling to
# 12 kHz keeps the picture to that range.
SPECTROGRAM = remix - rate 12k spectrogram -x 800 -y 257 -z 90 -c "plova"
FORMAT_FILES = $(shell find . \( -path './build*' -o -path './out' -o -path './.git' \) -prune \
                 -o \( -name '*.cpp' -o -name '*.h' \) -print)

.PHONY: docs format format-check

docs: build
	$(call need_packages,sox)
	@mkdir -p $(DOCS_WORK)
	$(BUILD_DIR)/examples/make_example $(DOCS_WORK)/example.wav 8
	$(BUILD_DIR)/plova $(DOCS_WORK)/example.wav $(DOCS_WORK)/example_up$(DOCS_SHIFT).wav $(DOCS_SHIFT)
	sox $(DOCS_WORK)/example.wav -n $(SPECTROGRAM) \
	  -t "Before: the demo example" -o docs/spectrogram_before.png
	sox $(DOCS_WORK)/example_up$(DOCS_SHIFT).wav -n $(SPECTROGRAM) \
	  -t "After: raised $(DOCS_SHIFT) semitones by plova" -o docs/spectrogram_after.png
	@echo "wrote docs/spectrogram_before.png and docs/spectrogram_after.png"

format:
	$(call need_packages,clang-format)
	clang-format -i $(FORMAT_FILES)

format-check:
	$(call need_packages,clang-format)
	clang-format --dry-run -Werror $(FORMAT_FILES)
