#!/usr/bin/env bash
# Runs every benchmark program that the build produced, with the peers the
# benchmarks measure against started here on loopback, each with its own
# configuration in a temporary folder, and stopped at the end:
# - Dovecot's auth server (dovecot-core) with a passwd-file of the same
#   100 000 users account_store_bench makes (PLAIN, auth cache off), its
#   client socket named in MAILSUITE_DOVECOT_AUTH (its dovecot.conf beside
#   it, for `doveadm auth test`);
# - rsyslogd (rsyslog) listening on its own Unix socket, named in
#   MAILSUITE_RSYSLOG_SOCKET, writing to a file of its folder.
# - a PostgreSQL server of its own (tests/pg_peer.sh), its state file named
#   in MAILSUITE_PG_STATE, for account_db_bench (which starts its own
#   Dovecot auth server on its SQLite file; dovecot-sqlite is installed here).
# The delivery benchmarks start Dovecot's LMTP server of their own
# (dovecot-lmtpd) and run dovecot-lda.
# The packages are installed here when missing (the benchmarks only need
# them; `make test` does not). Each program runs through scripts/bench_one.sh
# in a temporary folder of its own, which goes when it ends: a run leaves
# nothing behind.
#
#   scripts/bench.sh [BUILD [NAME...]]   # NAME: run only these programs (e.g. account_store_bench)
set -euo pipefail
build=${1:-build}
shift || true
only=("$@")

need=()
command -v dovecot >/dev/null 2>&1 || need+=(dovecot-core)
command -v rsyslogd >/dev/null 2>&1 || need+=(rsyslog)
# account_db_bench starts a Dovecot of its own with an sql passdb on SQLite.
[[ -e /usr/lib/dovecot/modules/libdriver_sqlite.so ]] || need+=(dovecot-sqlite)
# The delivery benchmarks start Dovecot's LMTP server of their own.
[[ -x /usr/lib/dovecot/lmtp ]] || need+=(dovecot-lmtpd)
if [[ ${#need[@]} -gt 0 ]]; then
  echo "installing ${need[*]} for the benchmarks"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  # RUNLEVEL=1: the packages' own services are not started.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y --no-install-recommends "${need[@]}"
fi

# Short, as the folders below it hold Unix sockets (see bench_one.sh).
peers=$(mktemp -d /tmp/msb.XXXXXX)
chmod 755 "$peers"
dovecot_pid=""
rsyslog_pid=""
cleanup() {
  [[ -n $dovecot_pid ]] && kill "$dovecot_pid" 2>/dev/null && wait "$dovecot_pid" 2>/dev/null || true
  [[ -n $rsyslog_pid ]] && kill "$rsyslog_pid" 2>/dev/null && wait "$rsyslog_pid" 2>/dev/null || true
  bash "$(dirname "$0")/../tests/pg_peer.sh" stop "$peers/pg.state" || true
  rm -rf "$peers"
}
trap cleanup EXIT

# The users of account_store_bench: user000000.. with password pw<i*7919 mod 1000003>.
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "user%06d:{PLAIN}pw%d\n", i, (i * 7919) % 1000003 }' \
  >"$peers/passwd"
chmod 644 "$peers/passwd"
cat >"$peers/dovecot.conf" <<EOF
base_dir = $peers/dovecot-run
state_dir = $peers/dovecot-state
log_path = $peers/dovecot.log
protocols = none
listen = 127.0.0.1
ssl = no
auth_cache_size = 0
auth_mechanisms = plain
disable_plaintext_auth = no
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $peers/passwd
}
userdb {
  driver = static
  args = uid=65534 gid=65534 home=$peers
}
service auth {
  unix_listener $peers/auth-client {
    mode = 0666
  }
}
EOF
dovecot -F -c "$peers/dovecot.conf" &
dovecot_pid=$!

cat >"$peers/rsyslog.conf" <<EOF
global(workDirectory="$peers")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$peers/log.sock")
*.* action(type="omfile" file="$peers/messages")
EOF
rsyslogd -n -f "$peers/rsyslog.conf" -i "$peers/rsyslog.pid" &
rsyslog_pid=$!

for _ in $(seq 100); do
  [[ -S $peers/auth-client && -S $peers/log.sock ]] && break
  sleep 0.1
done
[[ -S $peers/auth-client ]] || { echo "dovecot did not start:"; cat "$peers/dovecot.log" || true; exit 1; }
[[ -S $peers/log.sock ]] || { echo "rsyslogd did not start"; exit 1; }
export MAILSUITE_DOVECOT_AUTH=$peers/auth-client
export MAILSUITE_RSYSLOG_SOCKET=$peers/log.sock
bash "$(dirname "$0")/../tests/pg_peer.sh" start "$peers/pg.state"
[[ -f $peers/pg.state ]] && export MAILSUITE_PG_STATE=$peers/pg.state

found=0
failed=()
while IFS= read -r -d '' b; do
  if [[ ${#only[@]} -gt 0 ]]; then
    wanted=0
    for n in "${only[@]}"; do [[ $(basename "$b") == "$n" ]] && wanted=1; done
    [[ $wanted -eq 1 ]] || continue
  fi
  found=1
  echo "== $b"
  # In a temporary folder of its own, removed when it ends; right below
  # $TMPDIR (or /tmp), as Dovecot's sockets lie some 80 bytes deeper. A
  # program that fails does not keep the others from running.
  bash "$(dirname "$0")/bench_one.sh" "$b" --benchmark_min_time=0.05 || failed+=("$(basename "$b")")
done < <(find "$build" -type f -name '*_bench' -perm -u+x -print0 | sort -z)
[[ $found -eq 1 ]] || echo "no benchmarks built"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "bench: failed: ${failed[*]}"
  exit 1
fi
