#!/usr/bin/env bash
# scripts/bench.sh's command line and exit status, on build folders of
# fake benchmark programs: a missing build folder, one without benchmark
# programs, and a name that is no program exit 2 and run nothing; a
# program that fails exits 1; a filter is passed to every program as
# --benchmark_filter, and one that no program's benchmarks match exits 1
# (nothing ran); a known name runs that program alone. Prints what failed;
# exit status 1.
set -uo pipefail
bench=${1:?usage: bench_sh_check.sh SCRIPTS_FOLDER}/bench.sh
dir=$(mktemp -d)
trap 'rm -rf -- "$dir"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# A fake benchmark program: records its arguments, and answers a filter
# that matches none of its benchmarks as Google Benchmark does.
fake() {  # fake PATH BENCHMARK_NAME EXIT_STATUS
  cat >"$1" <<PROG
#!/bin/sh
echo "\$*" >"$dir/calls/\$(basename "\$0")"
for a in "\$@"; do
  case "\$a" in
    --benchmark_filter=*)
      echo "$2" | grep -qE -- "\${a#--benchmark_filter=}" ||
        { echo "Failed to match any benchmarks against regex: \${a#--benchmark_filter=}" >&2; exit 0; } ;;
  esac
done
echo "$2 ran"
exit $3
PROG
  chmod +x "$1"
}
mkdir -p "$dir/build/bench" "$dir/empty/bench" "$dir/failing/bench"
fake "$dir/build/bench/alpha_bench" BM_Alpha 0
fake "$dir/build/bench/beta_bench" BM_Beta 0
fake "$dir/failing/bench/alpha_bench" BM_Alpha 0
fake "$dir/failing/bench/broken_bench" BM_Broken 3

# run WANT_STATUS WANT_TEXT WANT_RAN ARGS...: WANT_RAN lists the programs
# that must have run ("" none), with the arguments they got checked below.
run() {
  local want=$1 text=$2 ran=$3
  shift 3
  rm -rf "$dir/calls" && mkdir "$dir/calls"
  local out status
  out=$(BENCH_ONE_GRACE=1 bash "$bench" "$@" 2>&1)
  status=$?
  [[ $status -eq $want ]] || fail "bench.sh $*: exit status $status, want $want: $out"
  [[ -z $text || $out == *"$text"* ]] || fail "bench.sh $*: the output does not say \"$text\": $out"
  local got
  got=$(cd "$dir/calls" && ls | tr '\n' ' ')
  [[ $got == "$ran" ]] || fail "bench.sh $*: programs run: \"$got\", want \"$ran\""
}

run 2 "no build folder" "" "$dir/missing"
run 2 "no benchmarks built" "" "$dir/empty"
run 2 "no benchmark program named nosuch_bench" "" "$dir/build" nosuch_bench
run 2 "no benchmark program named nosuch_bench" "" "$dir/build" alpha_bench nosuch_bench
run 2 "unknown option" "" --bogus "$dir/build"
run 2 "usage" "" --filter
run 0 "BM_Alpha ran" "alpha_bench " "$dir/build" alpha_bench
[[ $(cat "$dir/calls/alpha_bench") == "--benchmark_min_time=0.05" ]] ||
  fail "without a filter the program gets: $(cat "$dir/calls/alpha_bench")"
run 0 "BM_Alpha ran" "alpha_bench beta_bench " --filter 'Alp' "$dir/build"
[[ $(cat "$dir/calls/alpha_bench") == "--benchmark_min_time=0.05 --benchmark_filter=Alp" ]] ||
  fail "the filter is not passed on: $(cat "$dir/calls/alpha_bench")"
run 0 "BM_Beta ran" "beta_bench " --filter='Be.a' "$dir/build" beta_bench
run 1 "nothing ran" "alpha_bench beta_bench " --filter Gamma "$dir/build"
run 1 "failed: broken_bench" "alpha_bench broken_bench " "$dir/failing"
exit $failed
