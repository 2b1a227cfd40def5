#!/bin/bash
# Builds the tool four ways, warnings as errors in each, and tests each:
#   gcc     g++ and libstdc++: the whole suite
#   libcxx  clang++ and libc++ (the library macOS ships): the whole suite
#   asan    clang++ and libc++ with AddressSanitizer and
#           UndefinedBehaviorSanitizer: the whole suite
#   macos   the real target, macOS 11 on Arm, cross-built with Zig
#           (cmake/zig-aarch64-macos.cmake): the tool and the unit tests are
#           compiled and linked into Mach-O arm64 programs; nothing runs here
# STOWHAND_BUILDS="gcc macos" picks a subset. The end-to-end cases need root.
#
# The last line counts over all builds: "N passed, M failed" (and
# ", K skipped"); a build that does not configure or compile is one failure.
# Every failure is listed with its build before that line. The exit status
# is 1 when anything failed.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
builds=${STOWHAND_BUILDS:-gcc libcxx asan macos}
jobs=$(nproc)
# Many end-to-end cases wait on short-lived programs more than they compute.
test_jobs=$((jobs + 1))

for build in $builds; do
    case $build in
        gcc|libcxx|asan|macos) ;;
        *) echo "test.sh: unknown build $build (known: gcc libcxx asan macos)" >&2; exit 2 ;;
    esac
done

# Said once, here, rather than by every end-to-end case.
if [[ $builds =~ gcc|libcxx|asan ]] && ! "$top/tests/e2e/run-case" --check; then
    echo "test.sh: stopped before installing or building anything: the end-to-end cases" \
         "cannot run here (see above)" >&2
    exit 1
fi
"$top/scripts/install-deps.sh" test

describe() {
    case $1 in
        gcc)    echo "g++ and libstdc++" ;;
        libcxx) echo "clang++ and libc++" ;;
        asan)   echo "clang++ and libc++ with AddressSanitizer and UndefinedBehaviorSanitizer" ;;
        macos)  echo "Zig for aarch64-macos.11.0, compile and link only" ;;
    esac
}

configure() {
    local build=$1 dir=$top/build/$1 flags=()
    case $build in
        gcc)    flags=(-DCMAKE_CXX_COMPILER=g++) ;;
        libcxx) flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++) ;;
        asan)   flags=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++
                       -DSTOWHAND_SANITIZE=ON) ;;
        macos)  flags=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/zig-aarch64-macos.cmake"
                       -DZIG="$("$top/scripts/install-zig.sh" --path)") ;;
    esac
    # Line tables are all the debug information the sanitizers' reports and
    # a backtrace need; full debug information made compiling a third slower.
    [ "$build" = macos ] || flags+=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
    mkdir -p "$dir"
    cmake -S "$top" -B "$dir" -G Ninja -DSTOWHAND_WARNINGS_AS_ERRORS=ON "${flags[@]}" \
        >"$dir/configure.log" 2>&1
}

passed=0
failed=0
skipped=0
failures=()

fail_step() {
    failed=$((failed + 1))
    failures+=("$1: $2")
}

# Counts the results CTest wrote as JUnit XML: one <testcase> per test, its
# status "run" (passed), "fail", or "notrun"/"disabled" (skipped).
count_results() {
    local build=$1 report=$2 line name status
    local build_passed=0 build_failed=0 build_skipped=0
    while IFS= read -r line; do
        [[ $line =~ \<testcase\ name=\"([^\"]*)\".*status=\"([a-z]*)\" ]] || continue
        name=${BASH_REMATCH[1]}
        status=${BASH_REMATCH[2]}
        case $status in
            run) build_passed=$((build_passed + 1)) ;;
            fail) build_failed=$((build_failed + 1)); failures+=("$build: $name") ;;
            *) build_skipped=$((build_skipped + 1)) ;;
        esac
    done <"$report"
    passed=$((passed + build_passed))
    failed=$((failed + build_failed))
    skipped=$((skipped + build_skipped))
    echo "== $build: $build_passed passed, $build_failed failed, $build_skipped skipped"
}

# The configure steps are mostly single-threaded: all of them run at once.
declare -A configuring
for build in $builds; do
    configure "$build" &
    configuring[$build]=$!
done

for build in $builds; do
    dir=$top/build/$build
    echo
    echo "=== $build: $(describe "$build")"
    if ! wait "${configuring[$build]}"; then
        tail -n 30 "$dir/configure.log"
        echo "== $build: FAILED to configure (log: $dir/configure.log)"
        fail_step "$build" "configure"
        continue
    fi
    start=$SECONDS
    if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
        grep -E -A12 'error|FAILED' "$dir/build.log" | head -n 60 || true
        echo "== $build: FAILED to compile (log: $dir/build.log)"
        fail_step "$build" "compile"
        continue
    fi
    echo "== $build: compiled in $((SECONDS - start)) s"

    if [ "$build" = macos ]; then
        # Compile and link only: check that both programs are for the target.
        for program in stowhand tests/stowhand_unit_tests; do
            description=$(file -b "$dir/$program")
            if [[ $description == "Mach-O 64-bit arm64 executable"* ]]; then
                passed=$((passed + 1))
                echo "   $program: $description"
            else
                echo "   $program: $description: not a Mach-O arm64 executable"
                fail_step "$build" "$program is not a Mach-O arm64 executable"
            fi
        done
        continue
    fi

    start=$SECONDS
    rm -f "$dir/results.xml"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --no-tests=error \
              --output-junit "$dir/results.xml" 2>&1 \
        | grep -v -E '^ +Start +[0-9]+: |^Internal ctest changing' || true
    if [ ! -s "$dir/results.xml" ]; then
        fail_step "$build" "ctest wrote no results"
        continue
    fi
    count_results "$build" "$dir/results.xml"
    echo "   (tests took $((SECONDS - start)) s)"
done

echo
if [ ${#failures[@]} -gt 0 ]; then
    echo "Failed:"
    printf '  %s\n' "${failures[@]}"
fi
summary="$passed passed, $failed failed"
[ "$skipped" -eq 0 ] || summary+=", $skipped skipped"
echo "$summary"
[ "$failed" -eq 0 ]
