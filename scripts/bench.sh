#!/usr/bin/env bash
# Runs the benchmark programs that the build produced (all of them, or the
# ones named), with the peers that only this script starts on loopback, each
# with its own configuration in a temporary folder, and stopped at the end.
# Only what the programs asked for is installed and started:
# - log_writer_bench: rsyslogd (rsyslog) listening on its own Unix socket,
#   named in MAILSUITE_RSYSLOG_SOCKET, writing to a file of its folder;
# - account_db_bench: a PostgreSQL server of its own (tests/pg_peer.sh), its
#   state file named in MAILSUITE_PG_STATE.
# The other peers each benchmark starts itself: Dovecot's auth server with a
# passwd-file (account_store_bench) or an sql passdb (account_db_bench),
# Dovecot's LMTP server and dovecot-lda (the delivery benchmarks), spamd,
# clamd, dnsmasq and the others. The Debian packages a named program needs
# beyond scripts/deps.sh's test group (which `make bench` installs first)
# are installed here when missing, each named with what it is for. Each
# program runs through scripts/bench_one.sh in a temporary folder of its
# own, which goes when it ends: a run leaves nothing behind, no file and no
# process.
#
#   scripts/bench.sh [--filter REGEX] [BUILD [NAME...]]
#     NAME: run only these programs (e.g. account_store_bench)
#     --filter REGEX: run only the benchmarks of each program whose names
#       match (Google Benchmark's --benchmark_filter), e.g.
#       scripts/bench.sh --filter 'AuthenticateUser.*/100000/' build account_store_bench
#
# Exit status: 0 when every program asked for ran and succeeded; 1 when a
# program failed, or nothing ran (no benchmark matched the filter); 2 for a
# wrong command line, a missing build folder, no benchmark programs in it,
# or a NAME that is no benchmark program there (nothing runs then).
set -euo pipefail
usage() {
  echo "usage: scripts/bench.sh [--filter REGEX] [BUILD [NAME...]]" >&2
  exit 2
}
filter=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --filter) [[ $# -ge 2 ]] || usage; filter=$2; shift 2 ;;
    --filter=*) filter=${1#--filter=}; shift ;;
    -h | --help) usage ;;
    -*) echo "bench: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
build=${1:-build}
shift || true
only=("$@")
if [[ ! -d $build ]]; then
  echo "bench: no build folder $build (configure with -DMAILSUITE_BENCH=ON and build the target all_benches)" >&2
  exit 2
fi

# The programs to run, in name order.
built=()
while IFS= read -r -d '' b; do built+=("$b"); done < <(find "$build" -type f -name '*_bench' -perm -u+x -print0 | sort -z)
if [[ ${#built[@]} -eq 0 ]]; then
  echo "bench: no benchmarks built in $build (configure with -DMAILSUITE_BENCH=ON and build the target all_benches)" >&2
  exit 2
fi
programs=()
if [[ ${#only[@]} -gt 0 ]]; then
  unknown=()
  for n in "${only[@]}"; do
    found=""
    for b in "${built[@]}"; do [[ $(basename "$b") == "$n" ]] && found=$b; done
    if [[ -n $found ]]; then programs+=("$found"); else unknown+=("$n"); fi
  done
  if [[ ${#unknown[@]} -gt 0 ]]; then
    echo "bench: no benchmark program named ${unknown[*]} in $build" >&2
    exit 2
  fi
else
  programs=("${built[@]}")
fi

# What each program needs here: "package:what it is for" for each Debian
# package checked (and installed when missing), and the peers this script
# starts ("rsyslog", "postgresql").
packages_of() {
  case $1 in
    account_store_bench) echo "dovecot-core:Dovecot's auth server, the login anchor of account_store_bench" ;;
    account_db_bench)
      echo "dovecot-core:Dovecot's auth server, the login anchor of account_db_bench"
      echo "dovecot-sqlite:the SQLite driver of Dovecot's sql passdb (account_db_bench)"
      echo "postgresql:the PostgreSQL server beside db.so's SQLite in account_db_bench"
      ;;
    log_writer_bench) echo "rsyslog:rsyslogd, the syslog anchor of log_writer_bench" ;;
    local_delivery_bench | list_delivery_bench | mailbox_store_bench | download_delivery_bench)
      echo "dovecot-core:dovecot-lda, the delivery anchor of $1"
      echo "dovecot-lmtpd:Dovecot's LMTP server, the one-process delivery anchor of $1"
      ;;
  esac
}
peers_of() {
  case $1 in
    log_writer_bench) echo rsyslog ;;
    account_db_bench) echo postgresql ;;
  esac
}

declare -A why=()
declare -A peers=()
for b in "${programs[@]}"; do
  name=$(basename "$b")
  while IFS= read -r line; do
    [[ -n $line ]] || continue
    package=${line%%:*}
    [[ -n ${why[$package]:-} ]] || why[$package]=${line#*:}
  done < <(packages_of "$name")
  for p in $(peers_of "$name"); do peers[$p]=1; done
done

missing=()
for package in "${!why[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  for package in "${missing[@]}"; do echo "bench: installing $package: ${why[$package]}"; done
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  # RUNLEVEL=1: the packages' own services are not started.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi

# Short, as the folders below it hold Unix sockets (see bench_one.sh).
state=$(mktemp -d /tmp/msb.XXXXXX)
chmod 755 "$state"
rsyslog_pid=""
cleanup() {
  [[ -n $rsyslog_pid ]] && kill "$rsyslog_pid" 2>/dev/null && wait "$rsyslog_pid" 2>/dev/null || true
  [[ -f $state/pg.state ]] && { bash "$(dirname "$0")/../tests/pg_peer.sh" stop "$state/pg.state" || true; }
  rm -rf "$state"
}
trap cleanup EXIT

if [[ -n ${peers[rsyslog]:-} ]]; then
  cat >"$state/rsyslog.conf" <<EOF
global(workDirectory="$state")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$state/log.sock")
*.* action(type="omfile" file="$state/messages")
EOF
  rsyslogd -n -f "$state/rsyslog.conf" -i "$state/rsyslog.pid" &
  rsyslog_pid=$!
  for _ in $(seq 100); do
    [[ -S $state/log.sock ]] && break
    sleep 0.1
  done
  [[ -S $state/log.sock ]] || { echo "rsyslogd did not start"; exit 1; }
  export MAILSUITE_RSYSLOG_SOCKET=$state/log.sock
fi
if [[ -n ${peers[postgresql]:-} ]]; then
  bash "$(dirname "$0")/../tests/pg_peer.sh" start "$state/pg.state"
  [[ -f $state/pg.state ]] && export MAILSUITE_PG_STATE=$state/pg.state
fi

failed=()
ran=0
args=(--benchmark_min_time=0.05)
[[ -n $filter ]] && args+=("--benchmark_filter=$filter")
for b in "${programs[@]}"; do
  echo "== $b"
  # In a temporary folder of its own, removed when it ends (the anchors'
  # sockets in a short folder of their own, whatever $TMPDIR is). A program
  # that fails does not keep the others from running; one whose benchmarks
  # the filter matches none of ran nothing.
  status=0
  bash "$(dirname "$0")/bench_one.sh" "$b" "${args[@]}" 2>&1 | tee "$state/output" || status=${PIPESTATUS[0]}
  if [[ $status -ne 0 ]]; then
    failed+=("$(basename "$b")")
  elif ! grep -q '^Failed to match any benchmarks' "$state/output"; then
    ran=$((ran + 1))
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
if [[ $ran -eq 0 ]]; then
  echo "bench: nothing ran: the filter '$filter' matches no benchmark of the ${#programs[@]} program(s)" >&2
  exit 1
fi
