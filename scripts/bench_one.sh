#!/usr/bin/env bash
# Runs one benchmark program in a temporary folder of its own (its TMPDIR
# and its working folder, made below $TMPDIR) and removes that folder when
# the program ends, however it ends: what a program leaves there, in its
# installations, anchors' folders or the working folder, never outlives the
# run. The program runs in a session of its own: a process of that session
# still running once the program ended (an anchor it started and did not
# stop) is ended too, once BENCH_ONE_GRACE seconds passed (10; at once when
# this script is interrupted). What was left is named, so the program can
# be mended.
#
#   scripts/bench_one.sh PROGRAM [ARGUMENTS...]   # exit status: the program's
set -uo pipefail
prog=$(realpath "${1:?usage: bench_one.sh PROGRAM [ARGUMENTS...]}")
shift
# A short name: the peers a program starts make Unix sockets below it (the
# programs move them to a short folder of their own when it is too deep).
work=$(mktemp -d "${TMPDIR:-/tmp}/run.XXXXXX") || exit 1
chmod 755 "$work"  # anchors that run as nobody reach their folders below it
sid=""
grace=${BENCH_ONE_GRACE:-10}

# The processes of the program's session, one pid a line.
session_pids() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # "pid (name) state ppid pgrp session ...": the name may hold anything.
    read -r -a fields <<<"${line##*) }"
    [[ ${fields[3]:-} == "$sid" ]] && echo "${stat//[!0-9]/}"
  done
}

# Microseconds since the epoch.
now_us() { echo "${EPOCHREALTIME/./}"; }

# Waits up to `seconds` for the session to empty; the pids left.
session_left_after() {
  local end=$(($(now_us) + $1 * 1000000)) left
  while :; do
    left=$(session_pids)
    [[ -z $left || $(now_us) -ge $end ]] && break
    sleep 0.2
  done
  echo $left
}

# Ends what is left of the program's session, after a grace period of
# `seconds` for what ends by itself (the program's own clean-up of its
# folder): SIGTERM, then SIGKILL 5 seconds later.
end_session() {
  [[ -n $sid ]] || return 0
  local left pid names=""
  left=$(session_left_after "$1")
  [[ -n $left ]] || return 0
  for pid in $left; do
    names+=" $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-80))"
  done
  echo "$(basename "$prog") left processes running, now ended:$names"
  kill -TERM $left 2>/dev/null
  left=$(session_left_after 5)
  [[ -n $left ]] && kill -KILL $left 2>/dev/null
  return 0
}

interrupted=0
trap 'end_session $((interrupted ? 0 : grace)); rm -rf -- "$work"' EXIT
trap 'interrupted=1; exit 130' INT TERM HUP
# In the background, so that a signal to this script is handled at once;
# a job of a script is no process group leader, so setsid makes the
# program itself the leader of a new session.
(cd "$work" && TMPDIR="$work" exec setsid "$prog" "$@") &
sid=$!
wait "$sid"
status=$?
end_session "$grace"
left=$(cd "$work" && find . -mindepth 1 -maxdepth 1 -printf '%P ')
if [[ -n $left ]]; then
  echo "$(basename "$prog") left $(du -sh "$work" | cut -f1) behind in its temporary folder, now removed: $left"
fi
exit $status
