#!/bin/bash
# Benchmark: handing a shared folder of 20,000 files in 2,000 folders over to
# the user, the tool's own walk against the chain of commands it replaced
# (chown -R, chmod -R g+rwx, find -exec chmod g+s), inside the end-to-end
# sandbox (a tmpfs /tmp that never reaches the host). Prints the medians of
# interleaved rounds and their ratio, and checks that both leave the same
# owner, group and mode on every entry.
#
# usage: bench/handover/run.sh [BINARY]      (default: builds build/bench)
#        BENCH_ROUNDS=N bench/handover/run.sh  (default 5)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
binary=${1:-}
if [ -z "$binary" ]; then
    "$top/scripts/install-deps.sh"
    cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$top/build/bench" --target stowhand >/dev/null
    binary=$top/build/bench/stowhand
fi
# The sandbox keeps no environment: the round count travels in the case file.
case_file=$(mktemp /tmp/stowhand-handover-bench.XXXXXX)
trap 'rm -f "$case_file"' EXIT
{
    echo "BENCH_ROUNDS=${BENCH_ROUNDS:-5}"
    cat "$top/bench/handover/case.sh"
} >"$case_file"
"$top/tests/e2e/run-case" "$binary" "$case_file" bench_handover
