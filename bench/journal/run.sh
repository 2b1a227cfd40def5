#!/bin/bash
# Benchmark: what the journal costs an install, same volume and across
# volumes, side by side with the same build without it, in one run,
# interleaved, medians; system calls (fsync, rename) counted with strace.
# Inside the end-to-end sandbox (see case.sh). Needs about 3 times BLOB_MIB
# of memory (the sandbox is a tmpfs).
#
# usage: bench/journal/run.sh --baseline BINARY [--blob-mib N] [--rounds N] [BINARY]
#        (BINARY: the tool to measure, default build/gcc/stowhand; the
#        baseline: the same sources with the journal taken out)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
blob_mib=512
rounds=7
baseline=
binary=$top/build/gcc/stowhand
while [ $# -gt 0 ]; do
    case $1 in
        --blob-mib) blob_mib=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --baseline) baseline=$(readlink -f "$2"); shift 2 ;;
        *) binary=$(readlink -f "$1"); shift ;;
    esac
done
[ -x "$baseline" ] || { echo "usage: $0 --baseline BINARY [--blob-mib N] [--rounds N] [BINARY]" >&2; exit 2; }
case_file=$(mktemp --suffix=.sh)
trap 'rm -f "$case_file"' EXIT
{
    echo "BLOB_MIB=$blob_mib"
    echo "ROUNDS=$rounds"
    cat "$top/bench/journal/case.sh"
} >"$case_file"
# The baseline goes into the sandbox through run-case's slot for an extra
# program (the attack cases' racer).
STOWHAND_ATTACKER=$baseline "$top/tests/e2e/run-case" "$binary" "$case_file" bench_journal
