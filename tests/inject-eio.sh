#!/bin/sh
# inject-eio.sh FILE N PROGRAM [ARG...]
# Runs PROGRAM with the N-th read() of FILE (a path under the current
# folder) failing with EIO, as a failing disk or network file system gives
# it. A first run under strace, in a copy of the folder so that it leaves
# nothing behind, finds which read of the whole run that is; the second run
# fails just that one.
set -eu
n=$2
file=$1
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -a . "$scratch"
log="$scratch.log"
(cd "$scratch" && strace -qq -e trace=read -e signal=none -y -o "$log" "$@" >/dev/null 2>&1 </dev/null) || true
k=$(awk -v f="<$(realpath "$scratch/$file")>" -v n="$n" '
    /^read\(/ { ++all; if (index($0, f) && ++mine == n) { print all; exit } }' "$log")
rm -rf "$log" "$scratch"
trap - EXIT
if [ -z "$k" ]; then
    echo "inject-eio: $file has fewer than $n reads" >&2
    exit 99
fi
exec strace -qq -o /dev/null -e trace=read -e signal=none -e inject=read:error=EIO:when="$k" "$@"
