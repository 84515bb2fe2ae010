#!/usr/bin/env bash
# scripts/bench_one.sh, which scripts/bench.sh runs every benchmark program
# through: a program that leaves installations in its temporary folder and
# files in its working folder, or a server running, one that ends normally
# and one that is killed, leaves nothing once its run is over; the exit
# status is the program's, and what was left is named. Prints what failed;
# exit status 1.
set -uo pipefail
script=${1:?usage: bench_one_check.sh SCRIPTS_FOLDER}/bench_one.sh
dir=$(mktemp -d)
trap 'rm -rf -- "$dir"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

mkdir "$dir/bin" "$dir/tmp"
cat >"$dir/bin/leaves_bench" <<'PROG'
#!/bin/sh
# Two installations of the kind the store benchmarks make, and a file in
# the working folder; then the way out given as $1.
echo "tmpdir=$TMPDIR"
mkdir -p "$TMPDIR/inst-a/config" "$TMPDIR/inst-b/mail"
head -c 100000 /dev/zero >"$TMPDIR/inst-a/config/users.cfg"
echo left >in_working_folder
case "$1" in
  exit) exit 3 ;;
  kill) kill -KILL $$ ;;
esac
PROG
chmod +x "$dir/bin/leaves_bench"

for way in exit kill; do
  out=$(TMPDIR="$dir/tmp" bash "$script" "$dir/bin/leaves_bench" "$way" 2>&1)
  status=$?
  want=3
  [[ $way == kill ]] && want=137
  [[ $status -eq $want ]] || fail "$way: exit status $status, want $want (the program's)"
  # Dovecot's sockets lie some 80 bytes below a program's installation: the
  # folder of a run adds little to the path, or they pass the 107 bytes a
  # socket's path may hold.
  given=$(sed -n 's/^tmpdir=//p' <<<"$out")
  (( ${#given} - ${#dir} - 4 <= 12 )) || fail "$way: the run's folder $given makes the path too long for sockets"
  left=$(find "$dir/tmp" -mindepth 1)
  [[ -z $left ]] || fail "$way: left behind: $left"
  for name in inst-a inst-b in_working_folder; do
    [[ $out == *"$name"* ]] || fail "$way: the report does not name $name: $out"
  done
done
[[ -e "$dir/bin/leaves_bench" ]] || fail "the program itself was removed"

# A program that starts a server and does not stop it: the server ends with
# the run, whether the program exits or is killed, and is named; a helper
# that ends by itself soon after the program (as the programs' own clean-up
# does) is left to end and not named.
cat >"$dir/bin/anchor_bench" <<'PROG'
#!/bin/sh
# $1: the way out; $2: a file for the server's pid.
sleep 300 >/dev/null 2>&1 &
echo $! >"$2"
(sleep 1; echo done >/dev/null) >/dev/null 2>&1 &
case "$1" in
  exit) exit 0 ;;
  kill) kill -KILL $$ ;;
esac
PROG
chmod +x "$dir/bin/anchor_bench"
for way in exit kill; do
  out=$(BENCH_ONE_GRACE=3 TMPDIR="$dir/tmp" bash "$script" "$dir/bin/anchor_bench" "$way" "$dir/server.pid" 2>&1)
  server=$(cat "$dir/server.pid" 2>/dev/null)
  [[ -n $server ]] || { fail "$way: the server did not start"; continue; }
  if kill -0 "$server" 2>/dev/null; then
    fail "$way: the server $server still runs after the run"
    kill -KILL "$server" 2>/dev/null
  fi
  [[ $out == *"left processes running, now ended: $server (sleep 300"* ]] || fail "$way: the server is not named: $out"
  [[ $out != *"echo done"* && $out != *"sleep 1"* ]] || fail "$way: a helper that ended by itself was named: $out"
done
grep -q 'bench_one.sh' "$(dirname "$script")/bench.sh" || fail "scripts/bench.sh does not run the programs through bench_one.sh"
exit $failed
