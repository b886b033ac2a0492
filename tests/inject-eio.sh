#!/bin/sh
# inject-eio.sh [-s SYSCALL] FILE N PROGRAM [ARG...]
# Runs PROGRAM with the N-th read (by default the read() system call; -s
# preadv for another) of FILE, a path under the current folder, failing
# with EIO, as a failing disk or network file system gives it. N may be
# "last": the read that finds the end of the file. A first run under
# strace, in a copy of the folder so that it leaves nothing behind, counts
# the reads of FILE; the second run fails just that one, counting the reads
# of FILE alone (-P): the reads of everything else vary from run to run (a
# sanitizer's runtime reads /proc/self/maps, whose length follows the
# addresses the libraries were given).
set -eu
call=read
if [ "$1" = -s ]; then
    call=$2
    shift 2
fi
file=$1
n=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "$scratch.log"' EXIT
cp -a . "$scratch"
log="$scratch.log"
# The probe run's pictures, if the window capture is on, stay in the copy.
(cd "$scratch" && KINOREEL_CAPTURE="$scratch" strace -qq -e trace="$call" -e signal=none -y -o "$log" "$@" >/dev/null 2>&1 </dev/null) || true
k=$(awk -v c="$call(" -v f="<$(realpath "$scratch/$file")>" -v n="$n" '
    index($0, c) == 1 && index($0, f) { ++mine; if (mine == n) { print mine; exit } }
    END { if (n == "last" && mine) print mine }' "$log")
rm -rf "$log" "$scratch"
trap - EXIT
if [ -z "$k" ]; then
    echo "inject-eio: $file has fewer than $n calls of $call" >&2
    exit 99
fi
exec strace -qq -o /dev/null -P "$(realpath "$file")" -e trace="$call" -e signal=none \
    -e inject="$call":error=EIO:when="$k" "$@"
