#!/usr/bin/env bash
# Writes tests/ctest_costs.txt, the test times a new build folder starts from
# (CMakeLists.txt copies it to ctest's cost file), from the times ctest kept
# in a build folder after a full run of the suite:
#     tools/test_costs.sh build/test
# Run it after adding tests that take more than a second or two, so that
# they start among the first. Tests under half a second are left out: they
# start after the others, which is where they belong.
set -euo pipefail
build="${1:-build/test}"
src="$build/Testing/Temporary/CTestCostData.txt"
out="$(dirname "$0")/../tests/ctest_costs.txt"
[ -f "$src" ] || { echo "no $src: run the suite there first" >&2; exit 1; }
# ctest's lines: name, runs, average seconds; then "---" and the failed tests.
# Only tests that ran (a stale line has no runs); one run each, so that the
# times of the next real run weigh fully.
awk '$0 == "---" { exit } NF == 3 && $2 >= 1 && $3 >= 0.5 { printf "%s 1 %.3f\n", $1, $3 }' "$src" | sort -k3,3gr -k1,1 > "$out.tmp"
printf -- "---\n" >> "$out.tmp"
mv "$out.tmp" "$out"
echo "$(grep -c ' 1 ' "$out") tests in $out"
