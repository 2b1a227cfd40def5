# Benchmark case, run inside the end-to-end sandbox by bench/handover/run.sh
# (never on the host's folders): the hand-over of a shared folder of 20,000
# files in 2,000 folders to the user alice, by the tool and by the chain of
# commands it replaced, run exactly as it was:
#   chown -R alice:staff T && chmod -R g+rwx T && find T -type d -exec chmod g+s {} \;
# The tool runs its whole install-products command on a one-file product,
# with the shared folder as the only real work.

BENCH_ROUNDS=${BENCH_ROUNDS:-5}
TEMPLATE=/tmp/template
WORK=/tmp/work
SHARED=$WORK/Shared

# 100 folders of 19 sub-folders each (2,000 folders in all), 10 files in
# each of them, root's, as the tool leaves them before the hand-over.
make_template() {
    /usr/bin/python3 - "$TEMPLATE" <<'PY'
import os, sys
root = sys.argv[1]
for top in range(100):
    for sub in range(20):
        folder = os.path.join(root, "Set%03d" % top, *(["Part%02d" % sub] if sub else []))
        os.makedirs(folder, exist_ok=True)
        for index in range(10):
            with open(os.path.join(folder, "sample%02d.blob" % index), "wb") as f:
                f.write(b"small file\n")
PY
}

prepare() {
    rm -rf "$WORK"
    mkdir -p "$WORK/Product"
    cp -a "$TEMPLATE" "$SHARED"
    printf 'license' >"$WORK/Product/License.txt"
    sync
}

run_chain() {
    chown -R alice:staff "$SHARED" && chmod -R g+rwx "$SHARED" &&
        find "$SHARED" -type d -exec chmod g+s {} \;
}

run_stowhand() {
    SUDO_USER=alice "$STOWHAND" --install-products "$WORK/Product|Alpha" \
        --installationPath "$WORK/Install" --pluginFormats "" --sharedUserPath "$SHARED/Content"
}

# Wall time of one command in microseconds.
time_us() {
    local start end
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || fail "$1 failed"
    end=$EPOCHREALTIME
    echo $(( (${end/./} - ${start/./}) ))
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Owner, group and mode of every entry of the shared folder, one line each.
describe_shared() {
    find "$SHARED" -printf '%u %g %m %P\n' | LC_ALL=C sort
}

bench_handover() {
    echo "alice:x:501:50:Alice:/Users/alice:/bin/sh" >>/etc/passwd
    make_template
    echo "shared folder: $(find "$TEMPLATE" -type f | wc -l) files, $(find "$TEMPLATE" -type d | wc -l) folders"

    # The same result first: owner, group and mode of every entry.
    prepare
    run_chain || fail "the chain failed"
    describe_shared >"$E2E/chain.entries"
    prepare
    run_stowhand >"$E2E/stdout" 2>"$E2E/stderr" || fail "the tool failed: $(cat "$E2E/stderr")"
    describe_shared >"$E2E/stowhand.entries"
    if ! cmp -s "$E2E/chain.entries" "$E2E/stowhand.entries"; then
        diff -u --label chain --label stowhand "$E2E/chain.entries" "$E2E/stowhand.entries" | head -20 >&2
        fail "the tool and the chain leave different owners, groups or modes"
    fi
    pass
    echo "same owner, group and mode for all $(wc -l <"$E2E/chain.entries") entries"

    local round
    : >"$E2E/stowhand.times"
    : >"$E2E/chain.times"
    # Interleaved, and the order flips every round.
    for round in $(seq 1 "$BENCH_ROUNDS"); do
        if [ $((round % 2)) -eq 1 ]; then
            prepare; time_us run_stowhand >>"$E2E/stowhand.times"
            prepare; time_us run_chain >>"$E2E/chain.times"
        else
            prepare; time_us run_chain >>"$E2E/chain.times"
            prepare; time_us run_stowhand >>"$E2E/stowhand.times"
        fi
    done
    local tool chain
    tool=$(median <"$E2E/stowhand.times")
    chain=$(median <"$E2E/chain.times")
    echo "hand-over, $BENCH_ROUNDS interleaved rounds, median wall time:"
    printf '  stowhand --install-products  %9.1f ms   (runs: %s)\n' "$(awk -v t="$tool" 'BEGIN { print t / 1000 }')" "$(tr '\n' ' ' <"$E2E/stowhand.times")"
    printf '  chown/chmod/find chain       %9.1f ms   (runs: %s)\n' "$(awk -v t="$chain" 'BEGIN { print t / 1000 }')" "$(tr '\n' ' ' <"$E2E/chain.times")"
    awk -v t="$tool" -v c="$chain" 'BEGIN { printf "  the tool is %.1fx faster (goal: at least 20x)\n", c / t }'
}
