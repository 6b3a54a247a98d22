#!/usr/bin/env bash
# Every read, write, size change, flush, rename, delete and folder change of a
# file goes through platform/file.h, where test builds inject faults. This
# check fails when server code calls the system for a file directly.
# Usage: tools/check_file_calls.sh [source root]
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
calls='open|openat|creat|pread|pwrite|preadv|pwritev|ftruncate|truncate|fsync|fdatasync|sync_file_range|rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat|rmdir|opendir|fdopendir|readdir|scandir|stat|lstat|fstat|fstatat|statx|chmod|fchmod|access|faccessat|fopen|freopen|fdopen|mkstemp|mkdtemp|tmpfile|link|symlink|fallocate|posix_fallocate|mmap'
# A call: the name not preceded by a letter, digit, '_', '.', '->' or a
# qualifier other than the global one ("plat::DeleteFile(" is fine, "::unlink(" is not).
pattern="(^|[^A-Za-z0-9_.>:]|[^A-Za-z0-9_]::)(${calls})[[:space:]]*\\(|std::(i|o)?fstream|std::filesystem|<filesystem>|<fstream>"
# The installer is left out: it is a setup program, not server code; it
# copies files and edits the executable through a mapping, and its steps and
# their rollback are tested end to end on real files, where the server's
# injected file faults have nothing to stand for.
folders=()
for d in SERVER qim config-utility; do
  [ -d "$d" ] && folders+=("$d")
done
found=$(grep -rnE --include='*.cpp' --include='*.h' "$pattern" "${folders[@]}" |
        grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
if [ -n "$found" ]; then
  echo "file system calls outside platform/ (use platform/file.h):"
  echo "$found"
  exit 1
fi
echo "no file system call outside platform/"
