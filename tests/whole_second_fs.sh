#!/usr/bin/env bash
# Runs a test program with its temporary files on a file system that keeps
# file times to the whole second: ext4 with 128-byte inodes
# (mkfs.ext4 -I 128), from an image file loop-mounted in a mount namespace
# of its own, so the mount and its loop device go with the program however
# it ends.
#
#   tests/whole_second_fs.sh PROGRAM [ARGUMENTS...]
#
# Exits 77 (skipped, the reason on standard output) where the machine
# allows no such mount: not root, no mount namespace, no loop device, no
# mkfs.ext4. A file system that turns out to keep finer times is a failure.
set -uo pipefail
(($# >= 1)) || { echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2; exit 2; }

skip() {
  echo "SKIPPED: $*"
  exit 77
}

[[ $(id -u) -eq 0 ]] || skip "not root: a loop mount needs root"
for tool in mkfs.ext4 mount unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -e /dev/loop-control ]] || skip "no loop devices (/dev/loop-control)"
unshare --mount --propagation private -- true 2>/dev/null || skip "no mount namespace of its own (unshare --mount)"

work=$(mktemp -d "${TMPDIR:-/tmp}/whole-seconds.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
truncate -s 2G "$work/image" || exit 1
mkfs.ext4 -q -F -I 128 "$work/image" 2>"$work/mkfs.err" || skip "mkfs.ext4 failed: $(cat "$work/mkfs.err")"
mkdir "$work/mnt"

# The mount lives in the namespace's only process tree.
unshare --mount --propagation private -- bash -c '
  work=$1
  shift
  mount -o loop "$work/image" "$work/mnt" 2>"$work/mount.err" || { echo "SKIPPED: the loop mount failed: $(cat "$work/mount.err")"; exit 77; }
  mkdir "$work/mnt/tmp"
  touch "$work/mnt/probe"
  stamp=$(stat -c %y "$work/mnt/probe")
  [[ $stamp == *.000000000* ]] || { echo "the file system keeps finer times than whole seconds: $stamp" >&2; exit 1; }
  echo "running on $(findmnt -n -o FSTYPE,SOURCE "$work/mnt"), file times to the whole second"
  TMPDIR=$work/mnt/tmp "$@"
' whole-seconds "$work" "$@"
