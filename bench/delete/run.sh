#!/bin/bash
# Benchmark: the delete command on a whitelisted folder of 100,000 small
# files against rm -rf of the same tree, inside the end-to-end sandbox (a
# tmpfs /tmp that never reaches the host). Prints the median of interleaved
# runs, their ratio and the system call counts of both.
#
# usage: bench/delete/run.sh [BINARY]      (default: builds build/bench)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
binary=${1:-}
if [ -z "$binary" ]; then
    "$top/scripts/install-deps.sh" bench
    cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$top/build/bench" --target stowhand >/dev/null
    binary=$top/build/bench/stowhand
fi
exec "$top/tests/e2e/run-case" "$binary" "$top/bench/delete/case.sh" bench_delete
