#!/usr/bin/env bash
# Starts the configuration utility jex_cfg on this desktop against the
# folders of `make run` (./var): the same registry store, pipes and service
# manager folders as the server that `make run` started.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
var="$top/var"
bin="$top/build/release/jex_cfg"
[ -x "$bin" ] || { echo "build it first: cmake --build build/release --target jex_cfg" >&2; exit 1; }
export JEX_ROOT="$var/root" JEX_REGISTRY="$var/registry" JEX_RUN="$var/run" JEX_PIPES="$var/pipes"
exec "$bin" "$@"
