# make mutants: deliberate bugs in the Python package, the batch, the binding, the memory path,
# signals and pipes, one at a time in a scratch copy of the tree (MUTANTS_DIR), each followed
# by the tests that should catch it; prints caught or survived for each and a total
# (mk/mutants.py, which holds the list). Not part of `make test` or CI: each bug costs an
# incremental build and a run of its tests, about half an hour in all on two cores.
# Uses from the Makefile: need_packages, APT_PACKAGES, JOBS.
MUTANTS_DIR ?= /tmp/plova-mutants
# What the Python tests of the bugs need (the Python suite's packages).
MUTANTS_PACKAGES := python3-numpy python3-pytest python3-distributed python3-soundfile \
	pybind11-dev python3-pybind11

.PHONY: mutants
mutants:
	$(call need_packages,$(APT_PACKAGES) $(MUTANTS_PACKAGES))
	JOBS=$(JOBS) /usr/bin/python3 mk/mutants.py $(MUTANTS_DIR)
