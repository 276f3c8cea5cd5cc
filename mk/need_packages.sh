#!/bin/sh
# Installs the Debian packages named as arguments that are not installed yet: directly when run
# as root, through sudo when it is there, and otherwise stops with one line that names the
# apt-get command to run. Used by the make targets and by bench/run_bench.sh.
#   sh mk/need_packages.sh PACKAGE...
set -u

missing=""
native=$(dpkg --print-architecture)
for p in "$@"; do
    # A name installed for two architectures (the arm64 libraries of the cross build) is
    # ambiguous to dpkg -s: then the native one is asked for.
    dpkg -s "$p" >/dev/null 2>&1 || dpkg -s "$p:$native" >/dev/null 2>&1 ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
    hint="apt-get install$missing"
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
    hint="sudo apt-get install$missing"
else
    echo "plova: missing Debian packages; as root, run: apt-get install$missing" >&2
    exit 1
fi

# Packages of another architecture (name:arch) need that architecture enabled first.
for p in $missing; do
    case "$p" in
    *:*)
        arch=${p#*:}
        if [ "$arch" != "$(dpkg --print-architecture)" ] &&
           ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            $as_root dpkg --add-architecture "$arch" || {
                echo "plova: could not enable the $arch architecture; run: $hint" >&2
                exit 1
            }
        fi
        ;;
    esac
done

echo "installing:$missing"
# shellcheck disable=SC2086
if ! { $as_root apt-get update -qq &&
       $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing; }; then
    echo "plova: could not install the missing Debian packages; run: $hint" >&2
    exit 1
fi
