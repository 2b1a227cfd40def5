#!/bin/bash
# Builds the tool three ways and runs the whole suite with each:
#   gcc     g++ and libstdc++, warnings as errors
#   libcxx  clang++ and libc++ (the library macOS ships), warnings as errors
#   asan    clang++ and libc++ with AddressSanitizer and UndefinedBehaviorSanitizer
# The end-to-end cases need root (they run in a private mount namespace).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/install-deps.sh"

builds=${STOWHAND_BUILDS:-gcc libcxx asan}
jobs=$(nproc)
for build in $builds; do
    case $build in
        gcc)    flags=(-DCMAKE_CXX_COMPILER=g++) ;;
        libcxx) flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++) ;;
        asan)   flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
                       -DSTOWHAND_SANITIZE=ON) ;;
        *) echo "unknown build $build" >&2; exit 2 ;;
    esac
    echo "=== $build"
    dir=$top/build/$build
    cmake -S "$top" -B "$dir" -G Ninja -DSTOWHAND_WARNINGS_AS_ERRORS=ON "${flags[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
done
