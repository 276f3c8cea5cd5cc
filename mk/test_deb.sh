#!/bin/sh
# Checks the Debian package that make deb built, unpacked into a temporary folder with
# dpkg-deb -x (make test-deb): it holds nothing of Python; its command prints the usage text
# without arguments and converts a file; lv2info shows its plugin with the latency port, and
# lv2apply runs it; a program builds against its library through its pkg-config file and runs.
#   sh mk/test_deb.sh PACKAGE.deb
set -eu

deb=$1
source=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/plova-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "test-deb: $*" >&2
    exit 1
}

dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr
if dpkg-deb -c "$deb" | grep -qi python; then fail "the package holds Python files"; fi

status=0
"$usr/bin/plova" >/dev/null || status=$?
[ "$status" -eq 255 ] || fail "plova without arguments exited with $status, not 255"
# Half a second of noise, 44.1 kHz 16-bit stereo, behind a header written by hand.
{
    printf 'RIFF'; printf '\044\130\001\000'; printf 'WAVEfmt '
    printf '\020\000\000\000\001\000\002\000\104\254\000\000\020\261\002\000\004\000\020\000'
    printf 'data'; printf '\000\130\001\000'
    head -c 88064 /dev/urandom
} >"$work/in.wav"
"$usr/bin/plova" "$work/in.wav" "$work/out.wav" 7 >/dev/null || fail "plova did not convert"
[ "$(wc -c <"$work/out.wav")" -eq "$(wc -c <"$work/in.wav")" ] || fail "the output's size differs"

LV2_PATH=$usr/lib/lv2 lv2info urn:plova:stereo >"$work/lv2info" 2>&1 ||
    fail "lv2info does not find the plugin: $(cat "$work/lv2info")"
grep -q 'Has latency: *yes, reported by port 5' "$work/lv2info" ||
    fail "lv2info shows no latency port: $(cat "$work/lv2info")"
LV2_PATH=$usr/lib/lv2 lv2apply -i "$work/in.wav" -o "$work/lv2apply.wav" -c key 7 \
    urn:plova:stereo || fail "lv2apply could not run the plugin"
[ "$(wc -c <"$work/lv2apply.wav")" -eq "$(wc -c <"$work/in.wav")" ] ||
    fail "lv2apply's output's size differs"

flags=$(PKG_CONFIG_LIBDIR=$usr/lib/pkgconfig pkg-config --cflags --libs plova) ||
    fail "pkg-config cannot resolve plova from the package"
# shellcheck disable=SC2086 # the flags are words
c++ "$source/tests/install/consumer.cpp" $flags -o "$work/consumer" ||
    fail "a program does not build against the package's library"
"$work/consumer" "$work" >/dev/null || fail "the program built against the package fails"
echo "test-deb: $(basename "$deb") unpacked: plova converts, lv2info and lv2apply load the plugin, a program builds against the library"
