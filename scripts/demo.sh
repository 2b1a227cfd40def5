#!/bin/bash
# Builds the tool (g++, build/demo) and installs the sample product shipped in
# samples/fixtures inside a throw-away sandbox (tests/e2e/run-case: private
# mount namespace, copy-on-write overlay of /), then shows the tool's output
# and where every file landed. Nothing reaches the machine's own folders.
# Must run as root.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$top/build/demo

"$top/tests/e2e/run-case" --check
"$top/scripts/install-deps.sh" demo

echo "== Building the tool with g++ into $build"
mkdir -p "$build"
if ! { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DBUILD_TESTING=OFF &&
       cmake --build "$build" --target stowhand; } >"$build/build.log" 2>&1; then
    tail -n 30 "$build/build.log"
    echo "Demo FAILED: the tool did not build (log: $build/build.log)"
    exit 1
fi

echo "== Installing the sample product in a sandbox"
status=0
"$top/tests/e2e/run-case" "$build/stowhand" "$top/samples/demo/demo.sh" case_demo || status=$?
if [ "$status" -eq 0 ]; then
    echo "Demo done: the sample product was installed as shown, inside the sandbox;" \
         "nothing changed on this machine."
else
    echo "Demo FAILED (exit status $status): see the messages above."
fi
exit "$status"
