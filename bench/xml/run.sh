#!/bin/bash
# Builds the XML parser benchmark with optimisation and runs it: parse time
# on a 20 MiB property list against pugixml, and hostile texts against a
# well-formed one of the same size. Not part of the test suite.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if ! dpkg -s libpugixml-dev >/dev/null 2>&1; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends libpugixml-dev >/dev/null
fi
out=$top/bench/out
mkdir -p "$out"
compiler=${CXX:-g++}
"$compiler" -std=c++17 -O2 -DNDEBUG ${CXXFLAGS:-} -I"$top/Source" \
    "$top/bench/xml/XmlBench.cpp" "$top/Source/SimpleXMLParser.cpp" -lpugixml -o "$out/xml-bench"
"$out/xml-bench"
