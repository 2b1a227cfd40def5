#!/bin/bash
# Builds the tool (g++, build/demo) and installs the sample product shipped in
# samples/fixtures inside a throw-away sandbox (tests/e2e/run-case: private
# mount namespace, copy-on-write overlay of /), then shows the tool's output
# and where every file landed. Nothing reaches the machine's own folders.
# Must run as root.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/demo" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DBUILD_TESTING=OFF >/dev/null
cmake --build "$top/build/demo" --target stowhand >/dev/null
exec "$top/tests/e2e/run-case" "$top/build/demo/stowhand" "$top/samples/demo/demo.sh" case_demo
