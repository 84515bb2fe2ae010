#!/usr/bin/env bash
# Runs every libFuzzer target listed in BUILD/fuzz_targets.txt for SECONDS
# seconds, JOBS targets at a time, and prints one line per target: its
# executions, executions per second, coverage and result. Any crash, leak,
# time-out or a target that does not end fails the run (exit 1); the input
# that failed is kept in OUT/fuzz-artifacts/<target>/ and the log in
# OUT/fuzz-logs/<target>.log, OUT being $FUZZ_OUT or else BUILD.
#
# Each target starts from its seed corpus tests/fuzz_seeds/<stem>/ (stem: the
# target's name without "_fuzz"), read only, and adds what it finds to
# BUILD/fuzz-corpus/<stem>/; <stem>_fuzz.dict beside the target's source is
# its dictionary when present. FUZZ_TARGETS="a_fuzz b_fuzz" runs only those.
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: fuzz.sh BUILD SECONDS JOBS}"
seconds="${2:-60}"
jobs="${3:-$(nproc)}"
list="$build/fuzz_targets.txt"
[[ -s $list ]] || { echo "fuzz: no target list $list" >&2; exit 1; }
# Each target may grow to its RSS limit (2560 MB): no more run at once
# than the memory available holds, whatever the number of cores.
avail_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null)
if [[ -n $avail_mb ]] && (( jobs > 1 && jobs * 2560 > avail_mb )); then
  jobs=$(( avail_mb / 2560 > 1 ? avail_mb / 2560 : 1 ))
fi
# The memory file system serves as scratch space when it has 256 MB free
# for every target running at once.
scratch=
if [[ -d /dev/shm && -w /dev/shm ]]; then
  shm_free_mb=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print int($4 / 1024) }')
  (( ${shm_free_mb:-0} >= 256 * jobs )) && scratch=/dev/shm
fi
selected=" ${FUZZ_TARGETS:-} "
out="${FUZZ_OUT:-$build}"

mkdir -p "$out/fuzz-logs" "$build/fuzz-corpus" "$out/fuzz-artifacts"

# run_one NAME PATH SOURCE_DIR: one target, its result line in its .result file.
run_one() {
  local name=$1 path=$2 src=$3
  local stem=${name%_fuzz}
  local corpus="$build/fuzz-corpus/$stem" seeds="tests/fuzz_seeds/$stem"
  local artifacts="$out/fuzz-artifacts/$name/" log="$out/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560
              -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus")
  [[ -d $seeds ]] && args+=("$seeds")
  [[ -f $src/$name.dict ]] && args=(-dict="$src/$name.dict" "${args[@]}")
  # Targets that read their input from files write them into a scratch
  # folder under TMPDIR: on a memory file system where there is one with
  # room to spare (a container's is often 64 MB), so that every input's
  # fsync and rename cost no disk time.
  local tmp=${TMPDIR:-/tmp}
  [[ -n $scratch ]] && tmp=$scratch
  # A target that does not end within a minute of its time is stuck.
  TMPDIR=$tmp timeout --kill-after=10 $(( seconds + 60 )) "$path" "${args[@]}" >"$log" 2>&1
  local rc=$?
  local runs speed cov result
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if (( rc == 0 )); then
    result=ok
  elif (( rc == 124 || rc == 137 )); then
    result="FAIL (did not end)"
  else
    result="FAIL ($(grep -a -m1 -oE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer): [a-z-]+|runtime error: .*|ALARM: .*' "$log" || echo "exit $rc"))"
  fi
  printf '%-28s %12s %8s %6s  %s\n' "$name" "${runs:--}" "${speed:--}" "${cov:--}" "$result" >"$out/fuzz-logs/$name.result"
  [[ $result == ok ]]
}

names=()
while read -r name path src; do
  [[ -n $name ]] || continue
  [[ $selected == "  " || $selected == *" $name "* ]] || continue
  names+=("$name")
  rm -f "$out/fuzz-logs/$name.result"
  # At most JOBS targets at once.
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
  run_one "$name" "$path" "$src" &
done <"$list"
wait

echo "fuzz: ${#names[@]} targets, $seconds s each, $jobs at a time"
printf '%-28s %12s %8s %6s  %s\n' target executions exec/s cov result
failed=0
for name in "${names[@]}"; do
  if [[ -f $out/fuzz-logs/$name.result ]]; then
    cat "$out/fuzz-logs/$name.result"
    grep -q '  ok$' "$out/fuzz-logs/$name.result" || failed=1
  else
    printf '%-28s %s\n' "$name" "FAIL (no result)"; failed=1
  fi
done
if (( failed )); then
  # The failures once more, each with the end of its log, last: a CI log
  # that keeps only its tail still shows what failed and why.
  for name in "${names[@]}"; do
    grep -qs '  ok$' "$out/fuzz-logs/$name.result" && continue
    echo "---- $name"
    tail -n 25 "$out/fuzz-logs/$name.log" 2>/dev/null
  done
  for name in "${names[@]}"; do
    grep -qs '  ok$' "$out/fuzz-logs/$name.result" || echo "fuzz: FAILED $(cat "$out/fuzz-logs/$name.result" 2>/dev/null || echo "$name (no result)")"
  done
  echo "fuzz: failures; logs in $out/fuzz-logs, inputs in $out/fuzz-artifacts" >&2
  exit 1
fi
