#!/usr/bin/env bash
# Builds the Debian package, looks inside it, installs it with apt-get into
# a fresh Debian root (debootstrap; onto this machine where none can be
# made), plays a small sequence with both programs from /usr/bin under an X
# server of its own, and removes it again, checking that none of its files
# stay. Needs root, as CI runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
ensurepackages lintian man-db
fail() { echo "package test: $*" >&2; exit 1; }
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

# Built under the strictest umask: the modes checked below must not follow it.
deb=$(umask 077; bash scripts/package)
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

# Installed into a fresh Debian 12 made with debootstrap (minbase: no build
# package at all), where apt-get must find every runtime library from
# Depends; onto this machine instead when no such root can be made here.
scratch=$(mktemp -d)
root=$scratch/root
xpid=
cleanup() {
    [ -z "$xpid" ] || kill "$xpid" 2>/dev/null || true
    for m in "$root/tmp/.X11-unix" "$root/proc"; do
        mountpoint -q "$m" 2>/dev/null && umount "$m"
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
inroot() { chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }
# The packages installed in the root (a removed one may leave its
# configuration files, and dpkg still lists it).
installed() {
    inroot dpkg-query -W -f '${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' | sort
}
# Runs a line of the README's examples, exactly as it stands there (less
# what the sed expression in $2 makes of it), in the root, in /tmp.
readme() {
    grep -qxF "    $1" README.md || fail "the README no longer says: $1"
    local line
    line=$(sed "${2:-}" <<<"$1")
    inroot sh -c "cd /tmp && $line"
}
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
if [ "$(id -u)" -eq 0 ] && ensurepackages debootstrap >/dev/null 2>&1 &&
    debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian}" \
        >"$scratch/debootstrap.log" 2>&1; then
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    # The README's lines run as a root user types them; apt-get's question
    # is answered yes, and its chatter goes.
    printf 'APT::Get::Assume-Yes "true";\nquiet "2";\nDpkg::Use-Pty "0";\n' \
        > "$root/etc/apt/apt.conf.d/90answer"
    # The quick start: git, then the clone (of this checkout, for URL).
    readme 'apt-get update && apt-get install -y git' >/dev/null
    git bundle create -q "$root/tmp/kinoreel.bundle" HEAD
    readme 'git clone URL kinoreel && cd kinoreel' "s|URL|/tmp/kinoreel.bundle|; s|\$| \&\& test -f scripts/demo|" \
        >/dev/null 2>&1 || fail "the README's clone failed"
    installed > "$scratch/before"
    cp "$deb" "$root/tmp/"
    readme "apt-get install ./kinoreel_1.0.0_amd64.deb" "s|kinoreel_1.0.0_amd64.deb|$deb|" >/dev/null
    installed > "$scratch/after"
    added=$(comm -13 "$scratch/before" "$scratch/after")
    readme 'apt-get install man-db                  # gives man kinoreel; a bare machine lacks it' \
        >/dev/null 2>&1
    if grep -E -x -q -- '.*-dev|g\+\+.*|gcc(-[0-9]+)?|cpp(-[0-9]+)?|cmake|clang.*|make|pkg-config|pkgconf' <<<"$added"; then
        fail "installing pulled in a build package: $(tr '\n' ' ' <<<"$added")"
    fi
    # The X server runs here; the root sees its socket.
    mkdir -p "$root/tmp/.X11-unix"
    exec 5> >(cat > "$scratch/display")
    Xvfb -displayfd 5 -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
    xpid=$!
    exec 5>&-
    for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
    mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
    display=:$(head -1 "$scratch/display")
    run() { inroot env DISPLAY="$display" "$@"; }
    where=$root
    # What the README's removal line takes away again: these, and their size.
    mib=$(inroot dpkg-query -W -f '${Installed-Size}\n' $added | awk '{ s += $1 } END { printf "%.0f", s / 1024 }')
    echo "package test: installed into a debootstrap root, $(wc -l <<<"$added") packages added, $mib MiB"
else
    echo "package test: no debootstrap root here; installing onto this machine"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" >/dev/null
    run() { underxvfb "$@"; }
    inroot() { "$@"; }
    where=
fi
files=$(inroot dpkg -L kinoreel | while read -r f; do [ -f "$where$f" ] && echo "$f"; done)
[ "$(inroot /usr/bin/kinoreel-prep --version)" = "kinoreel-prep $version" ] || fail "--version"
inroot man -w kinoreel | grep -q '^/usr/share/man/man1/kinoreel.1.gz$' || fail "man -w kinoreel"
inroot env MANWIDTH=80 man kinoreel 2>/dev/null | grep -q 'EXIT STATUS' || fail "man kinoreel"
mkdir -p "$where/tmp/seq"
for n in 1 2 3; do
    printf 'P6 4 2 255 ' > "$where/tmp/seq/a.$n.ppm"
    head -c 24 /dev/urandom >> "$where/tmp/seq/a.$n.ppm"
done
run /usr/bin/kinoreel /tmp/seq/a 1 3 2 > "$scratch/log" || fail "kinoreel from /usr/bin: $(cat "$scratch/log")"
grep -q '^Read frame 3: (4,2,255)$' "$scratch/log" || fail "kinoreel log: $(cat "$scratch/log")"
run /usr/bin/kinoreel-prep -o /tmp/seq/b/b -p 1 /tmp/seq/a.1.ppm /tmp/seq/a.2.ppm \
    > "$scratch/prep.log" 2>&1 || fail "kinoreel-prep -p from /usr/bin: $(cat "$scratch/prep.log")"
[ -f "$where/tmp/seq/b/b.2.ppm" ] || fail "kinoreel-prep wrote no frames"
rm -rf "$where/tmp/seq"

# Removed, none of its files stays; in the root, as the README says, with
# the libraries it brought: what stays is what was there, and man-db.
if [ -n "$where" ]; then
    readme 'apt-get remove kinoreel && apt-get autoremove' >/dev/null
    installed > "$scratch/removed"
    mandb=$(inroot apt-cache depends --recurse --installed --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances man-db | grep -v '^ ' | sed 's/:.*//')
    left=$(comm -13 "$scratch/before" "$scratch/removed" | grep -vxF -f <(echo "$mandb") || true)
    [ -z "$left" ] || fail "left after apt-get remove and autoremove: $(tr '\n' ' ' <<<"$left")"
else
    DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -qq kinoreel >/dev/null
fi
for f in $files; do
    [ ! -e "$where$f" ] || fail "$f left after removal"
done
[ -n "$files" ] || fail "dpkg -L listed no file"
echo "package test: $deb built, inspected, installed, played and removed"
