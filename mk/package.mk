# Installing and packaging, from the installed build (Release with link-time optimization):
#   make install    the command, its man page, the library with its headers, pkg-config and
#                   CMake files, and the LV2 bundle (lib/lv2/plova.lv2) under PREFIX
#                   (/usr/local; make install PREFIX=~/.local for one user)
#   make deb        the Debian package $(DEB_DIR)/plova_VERSION_ARCH.deb of the same files
#                   under /usr (mk/make_deb.sh), then lintian, which must find no error
#   make test-deb   make deb, then the package unpacked (dpkg-deb -x): its command converts,
#                   lv2info and lv2apply load its plugin, a program builds against its library
#                   (mk/test_deb.sh)
# Each installs what it needs from Debian's packages.
# Uses from the Makefile: deps, need_packages, build_installed, LTO_DIR.

PREFIX ?= /usr/local
DEB_DIR ?= build-deb
DEB_PACKAGES := dpkg-dev lintian
DEB_TEST_PACKAGES := lilv-utils pkg-config
DEB_MAINTAINER ?= plova maintainers <maintainers@users.noreply.c-seed-7f86fe12.example>
# What the package holds: the installed build's targets that the install rules take.
PACKAGE_TARGETS := plova plova_lv2

.PHONY: install deb test-deb

install: deps
	$(call build_installed,$(PACKAGE_TARGETS))
	cmake --install $(LTO_DIR) --prefix $(PREFIX)

deb: deps
	$(call need_packages,$(DEB_PACKAGES))
	$(call build_installed,$(PACKAGE_TARGETS))
	sh mk/make_deb.sh $(LTO_DIR) $(DEB_DIR) "$(DEB_MAINTAINER)"
	lintian --fail-on error $(DEB_DIR)/plova_*.deb

test-deb: deb
	$(call need_packages,$(DEB_TEST_PACKAGES))
	sh mk/test_deb.sh $(DEB_DIR)/plova_*.deb
