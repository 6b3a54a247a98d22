#!/usr/bin/env bash
# Seeds the registry store under $1/registry with the service's Configuration
# key and its defaults, as the installer would, so that `make run` starts
# without asking anything. An existing key is left as it is.
set -euo pipefail
var=${1:?usage: seed-registry.sh VAR_FOLDER}
key="$var/registry/HKLM/SYSTEM/CurrentControlSet/Services/Kestralon/Configuration"
file="$key/values.reg"
if [ -f "$file" ]; then
    exit 0
fi
mkdir -p "$key" "$var/logs"
dword() { printf '"%s"=dword:%08x\n' "$1" "$2"; }
text() {
    local v=${2//\\/\\\\}
    v=${v//\"/\\\"}
    printf '"%s"="%s"\n' "$1" "$v"
}
tmp="$file.tmp.$$"
{
    echo "; Kestralon Database Server configuration (seeded for make run)"
    dword CONNECTIONS 20
    dword TABLES 100
    dword INDEXES 150
    dword USER_BUFFER 534
    dword THREADS 8
    dword ERROR_LOG_MAX 1000
    text ERROR_ASSERT_LOGS "$var/logs"
    text COMPRESSION INTERNET
    dword SUPPRESS_MESSAGE_BOXES 0
} > "$tmp"
mv "$tmp" "$file"
