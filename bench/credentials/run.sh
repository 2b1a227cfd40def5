#!/bin/bash
# What reading as the caller's user (Source/platform/CallerCredentials) costs a copy of
# 20,000 small files: the same copy with each source opened by root and as the
# caller, interleaved, medians and ratio. Needs root; works in a fresh folder
# of its own (on tmpfs by default: the smaller the copy's own cost, the larger
# the share of the switch, so this is the worst case). Not part of the suite.
#
# usage: bench/credentials/run.sh [FOLDER-TO-WORK-IN [FILES [ROUNDS]]]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$top/bench/out
mkdir -p "$out"
"${CXX:-g++}" -std=c++17 -O2 -DNDEBUG -I"$top/Source/platform" -I"$top/Source/base" "$top/bench/credentials/CredentialsBench.cpp" \
    "$top/Source/platform/CallerCredentials.cpp" -o "$out/credentials-bench"
base=${1:-/dev/shm}
work=$(mktemp -d "$base/stowhand-credentials.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$out/credentials-bench" "$work" "${2:-20000}" "${3:-7}"
