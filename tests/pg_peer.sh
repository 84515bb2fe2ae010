#!/usr/bin/env bash
# A PostgreSQL server of its own for the account-database tests and
# benchmarks: Debian's postgresql binaries (initdb, pg_ctl, postgres from
# /usr/lib/postgresql/*/bin), a fresh data folder under /tmp, a free
# loopback port, trust authentication on loopback only. The system's
# cluster and service are never touched.
#
#   tests/pg_peer.sh start STATE   # STATE: a file; gets "folder<TAB>connection text"
#   tests/pg_peer.sh stop STATE    # ends the server, removes its folder and STATE
#   tests/pg_peer.sh halt STATE    # shuts the server down, keeping its data
#   tests/pg_peer.sh resume STATE  # starts it again on the same port and data
#   tests/pg_peer.sh kill STATE    # SIGKILL to the server's postmaster (a crash)
#
# halt, resume and kill serve the tests of a server that goes away and comes
# back while a host is using it.
# Without the binaries `start` writes nothing and succeeds, unless CI=true,
# where a missing peer is a failure.
set -euo pipefail
cmd=${1:?start or stop}
state=${2:?state file}

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)

# The server refuses to run as root: then it runs as the postgres user.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
  # A run that was interrupted before its stop left its server running:
  # it ends now, with its folder.
  "$0" stop "$state"
  if [[ -z "$bin" || ! -x "$bin/initdb" ]]; then
    echo "postgresql is not installed (Debian package postgresql)" >&2
    [[ "${CI:-}" == "true" ]] && exit 1
    exit 0
  fi
  dir=$(mktemp -d /tmp/mailsuite-pg.XXXXXX)
  chmod 0755 "$dir"
  [[ $(id -u) -eq 0 ]] && chown postgres "$dir"
  as_owner "$bin/initdb" -D "$dir/data" -U mailsuite --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  for attempt in 1 2 3 4 5; do
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >/dev/null; then
      as_owner "$bin/createdb" -h 127.0.0.1 -p "$port" -U mailsuite mailsuite
      printf '%s\tpostgresql://mailsuite@127.0.0.1:%s/mailsuite\n' "$dir" "$port" >"$state"
      exit 0
    fi
  done
  cat "$dir/server.log" >&2
  exit 1
  ;;
halt)
  dir=$(cut -f1 "$state")
  as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
  ;;
resume)
  dir=$(cut -f1 "$state")
  port=$(cut -f2 "$state" | sed -E 's|.*:([0-9]+)/.*|\1|')
  # After a kill the server's children end on their own, shortly: until
  # then the old shared memory is in use and a start is refused.
  for attempt in $(seq 50); do
    if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >/dev/null; then
      exit 0
    fi
    sleep 0.2
  done
  cat "$dir/server.log" >&2
  exit 1
  ;;
kill)
  dir=$(cut -f1 "$state")
  pid=$(head -1 "$dir/data/postmaster.pid")
  kill -KILL "$pid"
  # The server is gone once its port no longer answers.
  for attempt in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || exit 0
    sleep 0.05
  done
  exit 1
  ;;
stop)
  [[ -f "$state" ]] || exit 0
  dir=$(cut -f1 "$state")
  if [[ -n "$bin" && -d "$dir/data" ]]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  [[ "$dir" == /tmp/mailsuite-pg.* ]] && rm -rf "$dir"
  rm -f "$state"
  ;;
*)
  echo "usage: $0 start|stop|halt|resume|kill STATE" >&2
  exit 2
  ;;
esac
