# How plova sounds, measured.
#   make quality   shifts a fixed set of generated signals (tones on and off plova's 10 Hz
#                  grid, a chord, a click train, a 15 kHz tone and a sentence from espeak-ng)
#                  by +1, +7, -5 and +12 semitones with plova, `sox pitch` and soundstretch,
#                  measures pitch error, 10 Hz modulation, energy off the expected partials,
#                  click copies and aliasing, and writes quality.md and quality.png in
#                  build-quality/. Installs sox, soundstretch, espeak-ng and Debian's
#                  numpy, scipy and matplotlib when missing. Takes well under a minute.
#   make quality-refresh  copies the last results over the committed bench/quality.md and
#                  bench/quality.png
# Uses from the Makefile: deps, need_packages, build_installed (plova as installed, the build of
# make test-lto).

QUALITY_BUILD_DIR ?= build-quality
QUALITY_PACKAGES := sox soundstretch espeak-ng python3-numpy python3-scipy \
                    python3-matplotlib

.PHONY: quality quality-refresh

quality: deps
	$(call need_packages,$(QUALITY_PACKAGES))
	$(call build_installed,plova)
	@mkdir -p $(QUALITY_BUILD_DIR)
	/usr/bin/python3 bench/quality.py --plova $(LTO_DIR)/plova \
	  --md $(QUALITY_BUILD_DIR)/quality.md --png $(QUALITY_BUILD_DIR)/quality.png

quality-refresh:
	@test -f $(QUALITY_BUILD_DIR)/quality.md || \
	  { echo "no $(QUALITY_BUILD_DIR)/quality.md yet: run make quality first" >&2; exit 1; }
	cp $(QUALITY_BUILD_DIR)/quality.md $(QUALITY_BUILD_DIR)/quality.png bench/
