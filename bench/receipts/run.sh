#!/bin/bash
# Benchmark: what receipts cost an install (same volume and across volumes,
# against the build before receipts), what hashing every installed file
# would add, --verify-product against sha256sum and --uninstall-product
# against rm -rf on the same files; inside the end-to-end sandbox (see
# case.sh). Needs about 3 times BLOB_MIB of memory (the sandbox is a tmpfs).
#
# usage: bench/receipts/run.sh --baseline BINARY [--blob-mib N] [--rounds N] [BINARY]
#        (BINARY: the tool to measure; default: builds build/bench)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
blob_mib=1024
rounds=5
baseline=
binary=
while [ $# -gt 0 ]; do
    case $1 in
        --blob-mib) blob_mib=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --baseline) baseline=$(readlink -f "$2"); shift 2 ;;
        *) binary=$(readlink -f "$1"); shift ;;
    esac
done
[ -x "$baseline" ] || { echo "usage: $0 --baseline BINARY [--blob-mib N] [--rounds N] [BINARY]" >&2; exit 2; }
if [ -z "$binary" ]; then
    cmake -S "$top" -B "$top/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$top/build/bench" --target stowhand >/dev/null
    binary=$top/build/bench/stowhand
fi
# The case with its settings first; the baseline goes into the sandbox
# through run-case's slot for an extra program (the attack cases' racer).
case_file=$(mktemp --suffix=.sh)
trap 'rm -f "$case_file"' EXIT
{
    echo "BLOB_MIB=$blob_mib"
    echo "ROUNDS=$rounds"
    cat "$top/bench/receipts/case.sh"
} >"$case_file"
STOWHAND_ATTACKER=$baseline "$top/tests/e2e/run-case" "$binary" "$case_file" bench_receipts
