#!/usr/bin/env bash
# Runs one benchmark program in a temporary folder of its own (its TMPDIR
# and its working folder, made below $TMPDIR) and removes that folder when
# the program ends, however it ends: what a program leaves there, in its
# installations, anchors' folders or the working folder, never outlives the
# run. What was left is named, so the program can be mended.
#
#   scripts/bench_one.sh PROGRAM [ARGUMENTS...]   # exit status: the program's
set -uo pipefail
prog=$(realpath "${1:?usage: bench_one.sh PROGRAM [ARGUMENTS...]}")
shift
# A short name: the peers a program starts make Unix sockets some 80 bytes
# below it, and a socket's path holds at most 107.
work=$(mktemp -d "${TMPDIR:-/tmp}/run.XXXXXX") || exit 1
chmod 755 "$work"  # anchors that run as nobody reach their folders below it
trap 'rm -rf -- "$work"' EXIT
trap 'exit 130' INT TERM HUP
(cd "$work" && TMPDIR="$work" "$prog" "$@")
status=$?
left=$(cd "$work" && find . -mindepth 1 -maxdepth 1 -printf '%P ')
if [[ -n $left ]]; then
  echo "$(basename "$prog") left $(du -sh "$work" | cut -f1) behind in its temporary folder, now removed: $left"
fi
exit $status
