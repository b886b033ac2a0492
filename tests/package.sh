#!/usr/bin/env bash
# Builds the Debian package, looks inside it, installs it with apt-get,
# plays a small sequence with both programs from /usr/bin under an X server
# of its own, and removes it again, checking that none of its files stay.
# Installs onto this machine (run as root, as CI does).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
ensurepackages lintian man-db
fail() { echo "package test: $*" >&2; exit 1; }
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

deb=$(bash scripts/package)
[ -f "$deb" ] || fail "no package built"
version=$(sed -n 's/^project(kinoreel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$deb" = "kinoreel_${version}_$(dpkg --print-architecture).deb" ] || fail "named $deb"

# What it holds: the two programs, the two pages compressed, the licence.
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
for f in ./usr/bin/kinoreel ./usr/bin/kinoreel-prep ./usr/share/man/man1/kinoreel.1.gz \
         ./usr/share/man/man1/kinoreel-prep.1.gz ./usr/share/doc/kinoreel/copyright \
         ./usr/share/doc/kinoreel/changelog.gz; do
    grep -q " $f\$" <<<"$contents" || fail "missing $f"
done
if grep -v ' root/root ' <<<"$contents" | grep -q .; then fail "a file not owned by root"; fi
if grep -E -v '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) ' <<<"$contents" | grep -q .; then
    fail "unusual modes: $(grep -E -v '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) ' <<<"$contents")"
fi
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kinoreel/copyright) ||
    fail "copyright not in the machine-readable format"

# Its control fields: computed Depends, runtime libraries only.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kinoreel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = video ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for lib in libavcodec libavformat libswscale libavutil libglut libglx0 libopengl0 libx11-6 libc6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
if grep -E -x -q -- '.*-dev|g\+\+.*|gcc(-[0-9]+)?|cpp|cmake|clang.*|make|build-essential|pkg-config|pkgconf' <<<"$names"; then
    fail "Depends names a build-only package: $depends"
fi
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "no long description"

# lintian: no error.
lintian --tag-display-limit 0 "$deb" > lintian.txt 2>&1 || true
if grep -q '^E:' lintian.txt; then cat lintian.txt; fail "lintian reports errors"; fi
rm -f lintian.txt

# Installed, both programs play from /usr/bin; the version is the package's.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" >/dev/null
files=$(dpkg -L kinoreel | while read -r f; do [ -f "$f" ] && echo "$f"; done)
[ "$(/usr/bin/kinoreel-prep --version)" = "kinoreel-prep $version" ] || fail "--version"
man -w kinoreel | grep -q '^/usr/share/man/man1/kinoreel.1.gz$' || fail "man kinoreel"
MANWIDTH=80 man kinoreel 2>/dev/null | grep -q 'EXIT STATUS' || fail "man kinoreel renders"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for n in 1 2 3; do
    printf 'P6 4 2 255 ' > "$scratch/a.$n.ppm"
    head -c 24 /dev/urandom >> "$scratch/a.$n.ppm"
done
underxvfb /usr/bin/kinoreel "$scratch/a" 1 3 2 > "$scratch/log" || fail "kinoreel from /usr/bin"
grep -q '^Read frame 3: (4,2,255)$' "$scratch/log" || fail "kinoreel log: $(cat "$scratch/log")"
(cd "$scratch" && underxvfb /usr/bin/kinoreel-prep -o b/b -p 1 a.1.ppm a.2.ppm > prep.log 2>&1) ||
    fail "kinoreel-prep -p from /usr/bin: $(cat "$scratch/prep.log")"
[ -f "$scratch/b/b.2.ppm" ] || fail "kinoreel-prep wrote no frames"

# Removed, none of its files stays.
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq kinoreel >/dev/null
for f in $files; do
    [ ! -e "$f" ] || fail "$f left after removal"
done
echo "package test: $deb built, inspected, installed, played and removed"
