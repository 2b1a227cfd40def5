# Benchmark case, run inside the end-to-end sandbox by bench/delete/run.sh
# (never on the host's folders): the delete command on a whitelisted folder
# of 100,000 small files against rm -rf of the same tree.

BENCH_ROUNDS=9
TEMPLATE=/tmp/template
TARGET=/tmp/work/Content.vst3

make_template() {
    /usr/bin/python3 - "$TEMPLATE" <<'PY'
import os, sys
root = sys.argv[1]
for folder in range(100):
    path = os.path.join(root, "Samples%03d" % folder)
    os.makedirs(path)
    for index in range(1000):
        with open(os.path.join(path, "sample%04d.wav" % index), "wb") as f:
            f.write(b"small file\n")
PY
}

prepare() {
    rm -rf /tmp/work
    mkdir -p /tmp/work
    cp -a "$TEMPLATE" "$TARGET"
    sync
}

# Wall time of one command in microseconds.
time_us() {
    local start end
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1
    end=$EPOCHREALTIME
    [ ! -e "$TARGET" ] || fail "$1 left $TARGET behind"
    echo $(( (${end/./} - ${start/./}) ))
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

run_stowhand() { "$STOWHAND" --delete "$TARGET"; }
run_rm() { rm -rf "$TARGET"; }

bench_delete() {
    make_template
    local round
    : >"$E2E/stowhand.times"
    : >"$E2E/rm.times"
    # Interleaved, and the order flips every round.
    for round in $(seq 1 "$BENCH_ROUNDS"); do
        if [ $((round % 2)) -eq 1 ]; then
            prepare; time_us run_stowhand >>"$E2E/stowhand.times"
            prepare; time_us run_rm >>"$E2E/rm.times"
        else
            prepare; time_us run_rm >>"$E2E/rm.times"
            prepare; time_us run_stowhand >>"$E2E/stowhand.times"
        fi
    done
    local tool rm
    tool=$(median <"$E2E/stowhand.times")
    rm=$(median <"$E2E/rm.times")
    echo "delete of 100,000 files, $BENCH_ROUNDS interleaved rounds, median wall time:"
    printf '  stowhand --delete  %8.1f ms   (runs: %s)\n' "$(awk -v t="$tool" 'BEGIN { print t / 1000 }')" "$(tr '\n' ' ' <"$E2E/stowhand.times")"
    printf '  rm -rf             %8.1f ms   (runs: %s)\n' "$(awk -v t="$rm" 'BEGIN { print t / 1000 }')" "$(tr '\n' ' ' <"$E2E/rm.times")"
    awk -v t="$tool" -v r="$rm" 'BEGIN { printf "  ratio stowhand / rm -rf: %.3fx (goal: at most 1.1x)\n", t / r }'

    echo
    echo "system calls (strace -c -f), one run each:"
    local name
    for name in stowhand rm; do
        prepare
        if [ "$name" = stowhand ]; then
            strace -c -f -o "$E2E/strace.$name" "$STOWHAND" --delete "$TARGET" >/dev/null 2>&1
        else
            strace -c -f -o "$E2E/strace.$name" rm -rf "$TARGET"
        fi
        printf '  %-9s total %s:' "$name" "$(awk '$NF == "total" { print $4 }' "$E2E/strace.$name")"
        awk '$NF ~ /^(unlinkat|rmdir|unlink|openat|getdents64|newfstatat|fstat|close|fcntl|lseek)$/ { printf " %s=%s", $NF, $4 }' "$E2E/strace.$name"
        echo
    done
    pass
}
