#!/bin/bash
# Builds the XML parser benchmark with optimisation and runs it: parse time
# on a 20 MiB property list against pugixml, and hostile shapes of text at
# growing sizes against well-formed texts of the same size and against
# pugixml. Not part of the test suite.
#
# usage: bench/xml/run.sh [--baseline REV] [XmlBench options: --from BYTES --runs N --hostile-only]
#   --baseline REV  afterwards runs the same benchmark on the reader of an
#                   earlier git revision, to compare a change with its start
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
baseline=
if [ "${1:-}" = --baseline ]; then
    baseline=${2:?--baseline needs a revision}
    shift 2
fi
if ! dpkg -s libpugixml-dev >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends libpugixml-dev >/dev/null
fi
out=$top/bench/out
mkdir -p "$out"
compiler=${CXX:-g++}
build() { # SOURCE-FOLDER BINARY (the reader's folder is xml/ below it,
          # or the folder itself in trees from before the layers)
    local xml=$1/xml base=$1/base
    [ -d "$xml" ] || xml=$1 base=$1
    "$compiler" -std=c++17 -O2 -DNDEBUG ${CXXFLAGS:-} -I"$xml" -I"$base" \
        "$top/bench/xml/XmlBench.cpp" "$xml/SimpleXMLParser.cpp" -lpugixml -o "$2"
}
build "$top/Source" "$out/xml-bench"
if [ -n "$baseline" ]; then
    rm -rf "$out/xml-baseline" && mkdir -p "$out/xml-baseline"
    git -C "$top" archive "$baseline" Source | tar -x -C "$out/xml-baseline"
    build "$out/xml-baseline/Source" "$out/xml-bench-baseline"
fi
"$out/xml-bench" "$@"
if [ -n "$baseline" ]; then
    echo
    echo "=== the reader of $baseline"
    "$out/xml-bench-baseline" "$@"
fi
