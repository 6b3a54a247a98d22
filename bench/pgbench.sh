#!/usr/bin/env bash
# PostgreSQL's own read-only benchmark beside ours: a throw-away cluster on
# loopback, `pgbench -S -M prepared` with 1 and 8 clients, ROUNDS rounds of
# SECONDS each. Prints "pgbench <clients> <tps>" a round; nothing when
# PostgreSQL is not installed.
#   bench/pgbench.sh [ROUNDS] [SECONDS]
set -euo pipefail
ROUNDS=${1:-5}
SECONDS_PER_ROUND=${2:-2}

BIN=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/pg_ctl" ] && [ -x "$d/pgbench" ] && BIN="$d"
done
if [ -z "$BIN" ]; then
  echo "PostgreSQL is not installed: no pgbench figures" >&2
  exit 0
fi

# The server refuses to run as root: run it as the postgres user then.
RUN=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || { echo "no postgres user: no pgbench figures" >&2; exit 0; }
  RUN=(runuser -u postgres --)
fi

DIR=$(mktemp -d /tmp/jexpg.XXXXXX)
chmod 755 "$DIR"
[ ${#RUN[@]} -gt 0 ] && chown postgres "$DIR"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cleanup() {
  "${RUN[@]}" "$BIN/pg_ctl" -D "$DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$DIR"
}
trap cleanup EXIT

"${RUN[@]}" "$BIN/initdb" -D "$DIR/data" -A trust -U bench >/dev/null
"${RUN[@]}" "$BIN/pg_ctl" -D "$DIR/data" -l "$DIR/log" -w \
  -o "-p $PORT -k $DIR -c listen_addresses=127.0.0.1 -c max_connections=32" start >/dev/null
"${RUN[@]}" "$BIN/createdb" -h 127.0.0.1 -p "$PORT" -U bench bench
"${RUN[@]}" "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -U bench -i -s 1 -q bench >/dev/null 2>&1

for clients in 1 8; do
  # One short round first, not counted.
  "${RUN[@]}" "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -U bench -S -M prepared -n -c $clients -j $clients -T 1 bench >/dev/null 2>&1
  for ((r = 0; r < ROUNDS; r++)); do
    tps=$("${RUN[@]}" "$BIN/pgbench" -h 127.0.0.1 -p "$PORT" -U bench -S -M prepared -n -c $clients -j $clients \
            -T "$SECONDS_PER_ROUND" bench 2>/dev/null | sed -n 's/^tps = \([0-9.]*\).*/\1/p' | tail -1)
    echo "pgbench $clients $tps"
  done
done
