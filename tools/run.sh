#!/usr/bin/env bash
# Starts the release build of jex in a console with everything kept under ./var.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
var="$top/var"
mkdir -p "$var/root" "$var/registry" "$var/run" "$var/pipes" "$var/logs"
export JEX_ROOT="$var/root" JEX_REGISTRY="$var/registry" JEX_RUN="$var/run" JEX_PIPES="$var/pipes"
if [ -x "$top/tools/seed-registry.sh" ]; then "$top/tools/seed-registry.sh" "$var"; fi
cd "$var/root"
exec "$top/build/release/jex" -E "$@"
