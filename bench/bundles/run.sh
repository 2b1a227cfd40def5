#!/bin/bash
# Benchmark: plug-in bundles (200 of 100 files each, with an embedded
# framework and its links) installed over an installed older version, on
# one volume and across volumes, on ext4 and on XFS made with reflinks (and
# btrfs where it can be made), against the per-file floors plus rm -rf of
# the old bundles, rsync -a --delete and cp -a + rm -rf; interleaved rounds,
# medians, ratios to the floor, system calls per file, whether the installed
# bundles are exactly the new version, and the journal's and receipt's fixed
# cost. Inside the end-to-end sandbox (see case.sh), where the plug-in
# folders are: the tool's destinations are fixed. Needs about 6 times
# BLOB_MIB plus 1 GiB of memory (the images live in the sandbox's tmpfs).
#
# usage: bench/bundles/run.sh [--baseline BINARY] [--blob-mib N] [--rounds N]
#                             [--bundles N] [--filesystems "ext4 xfs btrfs"] [BINARY]
#        (BINARY: the tool to measure, default build/gcc/stowhand; --baseline:
#        an earlier build, the contender "before"; --blob-mib: the size of
#        all the bundles' binaries together)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
blob_mib=256
rounds=5
bundles=200
filesystems="ext4 xfs"
baseline=
binary=$top/build/gcc/stowhand
usage="usage: $0 [--baseline BINARY] [--blob-mib N] [--rounds N] [--bundles N] [--filesystems \"ext4 xfs btrfs\"] [BINARY]"
while [ $# -gt 0 ]; do
    case $1 in
        --blob-mib) blob_mib=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --bundles) bundles=$2; shift 2 ;;
        --filesystems) filesystems=$2; shift 2 ;;
        --baseline) baseline=$(readlink -f "$2"); shift 2 ;;
        -*) echo "$usage" >&2; exit 2 ;;
        *) binary=$(readlink -f "$1"); shift ;;
    esac
done
[ -x "$binary" ] || { echo "bench: no tool at $binary (build it first)" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "bench: no baseline tool at $baseline" >&2; exit 1; }
for program in strace rsync cc python3 mkfs.ext4; do
    command -v "$program" >/dev/null || { echo "bench: needs $program (scripts/install-deps.sh bench)" >&2; exit 1; }
done

# The floors and the baseline go where the sandbox sees them: its root is
# an overlay of this one, but for /tmp, which is its own.
tools=$(mktemp -d /var/tmp/stowhand-bench-bundles.XXXXXX)
case_file=$(mktemp --suffix=.sh)
trap 'rm -rf "$tools" "$case_file"' EXIT
cc -O2 -Wall -o "$tools/floor-mover" "$top/bench/products/floor-mover.c"
cc -O2 -Wall -o "$tools/copy-floor" "$top/bench/products/copy-floor.c"
[ -z "$baseline" ] || cp "$baseline" "$tools/stowhand-before"
{
    echo "BLOB_MIB=$blob_mib"
    echo "ROUNDS=$rounds"
    echo "BUNDLES=$bundles"
    echo "FILESYSTEMS='$filesystems'"
    echo "TOOLS=$tools"
    cat "$top/bench/bundles/case.sh"
} >"$case_file"
"$top/tests/e2e/run-case" "$binary" "$case_file" bench_bundles
