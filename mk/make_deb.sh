#!/bin/sh
# Builds the Debian package plova_VERSION_ARCH.deb from a build of the project (make deb):
#   sh mk/make_deb.sh BUILD OUT_DIR "MAINTAINER <address>"
# Installs BUILD under /usr in a staging root in OUT_DIR, strips its machine code as Debian's
# tools do (debug information, notes and comments; the static library keeps its machine code
# without GCC's LTO bytecode, so that any toolchain links it), compresses the man page and the
# changelog, adds the copyright, the control file (its Depends from dpkg-shlibdeps) and the
# md5sums, and builds the package owned by root with dpkg-deb. Prints the package's path.
set -eu

build=$1
out=$2
maintainer=$3
templates=$(dirname "$0")/../cmake/deb
root=$out/root
doc=$root/usr/share/doc/plova

rm -rf "$root" "$out"/plova_*.deb "$out/shlibs"
mkdir -p "$root/DEBIAN" "$doc" "$out/shlibs/debian"
cmake --install "$build" --prefix "$root/usr" >/dev/null
# The C interface's shared library and header belong in a library package named after its
# soname, as Debian's policy has it, which is not built yet: this package leaves them out.
find "$root/usr" \( -name 'libplova_c.so*' -o -name plova_c.h \) -exec rm -f {} +

version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
    "$(find "$root/usr" -name plovaConfigVersion.cmake)")
arch=$(dpkg --print-architecture)
plugin=$(find "$root/usr" -path '*/lv2/plova.lv2/plova.so')
# The date of the last commit, so that the same sources make the same changelog.
date=$(git log -1 --format=%cD 2>/dev/null || date -R)

strip --remove-section=.comment --remove-section=.note "$root/usr/bin/plova"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$plugin"
find "$root/usr" -name '*.a' -exec strip --strip-debug --remove-section=.comment \
    --remove-section=.note --enable-deterministic-archives -R '.gnu.lto_*' \
    -R '.gnu.debuglto_*' -N __gnu_lto_v1 -N __gnu_lto_slim {} +
gzip -9n "$root/usr/share/man/man1/plova.1"

fill() {
    sed -e "s|@VERSION@|$version|g" -e "s|@ARCH@|$arch|g" -e "s|@MAINTAINER@|$maintainer|g" \
        -e "s|@DATE@|$date|g" -e "s|@DEPENDS@|${depends:-}|g" \
        -e "s|@INSTALLED_SIZE@|${size:-}|g" "$1"
}
fill "$templates/copyright" >"$doc/copyright"
fill "$templates/changelog.in" | gzip -9n >"$doc/changelog.gz"

# The libraries that the command and the plugin link, as dpkg-shlibdeps names their packages;
# it reads debian/control of the folder it runs in.
printf 'Source: plova\n\nPackage: plova\nArchitecture: any\n' >"$out/shlibs/debian/control"
binaries="-e$(realpath "$root/usr/bin/plova") -e$(realpath "$plugin")"
# shellcheck disable=SC2086 # two options
depends=$(cd "$out/shlibs" && dpkg-shlibdeps -O $binaries | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make_deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

find "$root" -type d -exec chmod 755 {} +
find "$root/usr" -type f -exec chmod 644 {} +
chmod 755 "$root/usr/bin/plova"
size=$(du -sk "$root/usr" | cut -f1)
fill "$templates/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$out/plova_${version}_$arch.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
