#!/usr/bin/env bash
# Runs a test program with a small file system of its own: a tmpfs of SIZE
# (a size as mount takes it: "256k") mounted in a mount namespace of its
# own, so the mount goes with the program however it ends. The program
# finds its folder in MAILSUITE_SMALL_FS.
#
#   tests/small_fs.sh SIZE PROGRAM [ARGUMENTS...]
#
# Exits 77 (skipped, the reason on standard output) only when not root and
# CI is not "true"; as root, or under CI=true, a mount that cannot be made
# is a failure.
set -uo pipefail
(($# >= 2)) || { echo "usage: $0 SIZE PROGRAM [ARGUMENTS...]" >&2; exit 2; }
size=$1
shift

if [[ $(id -u) -ne 0 ]]; then
  [[ ${CI:-} == true ]] && { echo "not root: a tmpfs mount needs root, and CI=true asks for this test" >&2; exit 1; }
  echo "SKIPPED: not root: a tmpfs mount needs root"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/small-fs.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# The mount lives in the namespace's only process tree.
unshare --mount --propagation private -- bash -c '
  size=$1
  work=$2
  shift 2
  mount -t tmpfs -o "size=$size,mode=0755" small "$work" || { echo "the tmpfs mount failed" >&2; exit 1; }
  echo "running with a tmpfs of $(findmnt -n -o SIZE "$work") at $work"
  MAILSUITE_SMALL_FS=$work "$@"
' small-fs "$size" "$work" "$@"
