#!/bin/bash
# What the private copy of a package costs. Inside the end-to-end sandbox
# (stand-ins for pkgutil, sudo and installer), interleaved, 15 rounds,
# medians: the install-package command on a 1-byte package and on a 256 MiB
# package, and a plain cp of the same 256 MiB file for reference. The
# installer stand-in copies the package it receives too, so the difference
# between the two tool runs is the tool's copy plus one cp. Then the tool's
# own system calls for one large run (strace -c).
# usage: bench/package-copy.sh [BINARY]   (as root)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=${1:-$top/build/gcc/stowhand}
case_file=$(mktemp /tmp/stowhand-bench.XXXXXX)
trap 'rm -f "$case_file"' EXIT
cat >"$case_file" <<'EOF'
case_bench() {
    mkdir -p /Users/Shared/Downloads
    head -c 268435456 /dev/urandom >/Users/Shared/Downloads/Big.pkg
    printf 'x' >/Users/Shared/Downloads/Tiny.pkg
    printf '%s\n' '   Status: signed by a certificate trusted by macOS' '   Certificate Chain:' \
        '    1. Developer ID Installer: QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)' >/var/standin/pkgutil.report
    # Interleaved: each round runs every command once, in turn.
    local commands=("$STOWHAND --install-pkg /Users/Shared/Downloads/Tiny.pkg"
        "$STOWHAND --install-pkg /Users/Shared/Downloads/Big.pkg"
        "cp /Users/Shared/Downloads/Big.pkg /var/tmp/copy.pkg")
    local round index start
    for round in $(seq 15); do
        for index in "${!commands[@]}"; do
            start=$(date +%s%N)
            ${commands[$index]} >/dev/null 2>&1
            echo $((($(date +%s%N) - start) / 1000000)) >>"/var/tmp/times.$index"
        done
    done
    local medians=()
    for index in "${!commands[@]}"; do
        medians[index]=$(sort -n "/var/tmp/times.$index" | sed -n 8p)
        echo "median ${medians[index]} ms: ${commands[$index]}"
    done
    echo "large run minus small run: $((medians[1] - medians[0])) ms;" \
        "ratio to one cp: $(awk "BEGIN { printf \"%.2f\", (${medians[1]} - ${medians[0]}) / ${medians[2]} }")"
    # The tool's own system calls (not its children's) for the large package.
    strace -c -o /var/tmp/strace.txt "$STOWHAND" --install-pkg /Users/Shared/Downloads/Big.pkg >/dev/null
    grep -E 'calls|read|write|open|rename|mkdir|total' /var/tmp/strace.txt
    pass
}
EOF
"$top/tests/e2e/run-case" "$binary" "$case_file" case_bench
