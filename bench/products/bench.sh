#!/bin/bash
# Benchmarks the install-products move against its physical floors and the
# usual tools, side by side in one run, interleaved, medians of several rounds.
#
#   same volume (product and installation path on one disk file system):
#     stowhand, floor-mover (getdents64 + mkdir + rename, written here),
#     rsync -a --remove-source-files, cp -a + rm -rf;
#     system calls per moved file (strace -c -f) for stowhand and the floor.
#   across volumes (product on a tmpfs, installation path on disk):
#     stowhand, copy-floor (copy_file_range/sendfile, written here), the same
#     floor writing each file under a temporary name and renaming it into
#     place (what the tool's copy does so that no partial file is ever seen),
#     cp -a + rm -rf.
#   many small files across volumes (the 20,000 small files alone, tmpfs to
#     disk): stowhand, copy-floor, copy-floor+temp, rsync -a
#     --remove-source-files, cp -a + rm -rf.
#   In every group stowhand also runs with --progress (its lines go to a
#   file, as a caller reads them): the cost of the progress lines. The room
#   check has no switch; its cost is what --baseline shows against the build
#   before it.
#
# The synthetic product: 20,000 small files in 2,040 folders plus .blob
# content (1 GiB by default). Runs as root in a private mount namespace in
# which every mount but the work folder is read-only, so no run can write
# anywhere else (the tool's fixed folders below /Library included).
#
# The disk side is a fresh ext4 file system in an image below the work
# folder, mounted with default options: the machine's own disk is mounted
# with online discard, which makes every rmdir wait for the device (about
# 3 ms each) and would measure the virtual disk, not the movers. --host-disk
# uses the work folder itself instead.
#
# --baseline PATH adds a second build of the tool as the contender "before",
# to compare a change with the build it started from in the same run.
#
# usage: bench/products/bench.sh [--blob-mib N] [--rounds N] [--tool PATH] [--baseline PATH] [--work DIR] [--host-disk]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
blob_mib=1024
rounds=5
tool=$top/build/gcc/stowhand
work=/var/tmp/stowhand-bench
host_disk=0
baseline=
while [ $# -gt 0 ]; do
    case $1 in
        --blob-mib) blob_mib=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --tool) tool=$(readlink -f "$2"); shift 2 ;;
        --baseline) baseline=$(readlink -f "$2"); shift 2 ;;
        --work) work=$2; shift 2 ;;
        --host-disk) host_disk=1; shift ;;
        *) echo "usage: $0 [--blob-mib N] [--rounds N] [--tool PATH] [--baseline PATH] [--work DIR] [--host-disk]" >&2; exit 2 ;;
    esac
done

small_files=20000
groups=40
folders_per_group=50
blob_parts=16

if [ "${STOWHAND_BENCH_INSIDE:-}" != 1 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "bench: needs root (mount namespace)" >&2; exit 1; }
    [ -x "$tool" ] || { echo "bench: no tool at $tool (build it first)" >&2; exit 1; }
    for program in strace rsync cc python3 mkfs.ext4; do
        command -v "$program" >/dev/null || { echo "bench: needs $program" >&2; exit 1; }
    done
    mkdir -p "$work/bin" "$work/tmp"
    free_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
    if [ "$free_mib" -lt $((blob_mib * 3 + 1024)) ]; then
        echo "bench: $work has ${free_mib} MiB free; use --blob-mib to scale the content down" >&2
        exit 1
    fi
    cc -O2 -Wall -o "$work/bin/floor-mover" "$here/floor-mover.c"
    cc -O2 -Wall -o "$work/bin/copy-floor" "$here/copy-floor.c"
    cp "$tool" "$work/bin/stowhand"
    if [ -n "$baseline" ]; then
        [ -x "$baseline" ] || { echo "bench: no baseline tool at $baseline" >&2; exit 1; }
        cp "$baseline" "$work/bin/stowhand-before"
    fi
    STOWHAND_BENCH_INSIDE=1 exec unshare --mount --propagation private \
        "$0" --blob-mib "$blob_mib" --rounds "$rounds" --tool "$tool" --work "$work" \
        $([ -n "$baseline" ] && echo --baseline "$baseline") \
        $([ "$host_disk" = 1 ] && echo --host-disk)
fi

mount --bind "$work" "$work"
mount -o remount,bind,ro /
export TMPDIR=$work/tmp
bin=$work/bin
volume=$work/volume
disk=$work
if [ "$host_disk" != 1 ]; then
    disk=$work/disk
    rm -f "$work/disk.img"
    truncate -s $((blob_mib * 3 + 2048))M "$work/disk.img"
    mkfs.ext4 -q -F "$work/disk.img"
    mkdir -p "$disk"
    mount -o loop "$work/disk.img" "$disk"
fi
template=$disk/template/Product
run=$disk/run

# --- the synthetic product (made once, kept between runs of this script)
stamp="$disk: $small_files files, $groups x $folders_per_group folders, $blob_mib MiB in $blob_parts parts"
if [ "$(cat "$disk/template/stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "making the synthetic product ($stamp)..."
    rm -rf "$disk/template"
    python3 - "$template" "$small_files" "$groups" "$folders_per_group" "$blob_mib" "$blob_parts" <<'PY'
import os, random, sys
root, files, groups, per_group, blob_mib, parts = sys.argv[1], *map(int, sys.argv[2:])
random.seed(7)
folders = [os.path.join(root, "Samples", "Group %02d" % g, "Set %02d" % s)
           for g in range(groups) for s in range(per_group)]
for folder in folders:
    os.makedirs(folder)
for i in range(files):
    folder = folders[i % len(folders)]
    with open(os.path.join(folder, "preset-%05d.nksf" % i), "wb") as f:
        f.write(os.urandom(random.randint(200, 4000)))
content = os.path.join(root, "Content")
os.makedirs(content)
chunk = os.urandom(1 << 20)
for p in range(parts):
    mib = blob_mib // parts + (1 if p < blob_mib % parts else 0)
    with open(os.path.join(content, "part-%02d.blob" % p), "wb") as f:
        for _ in range(mib):
            f.write(chunk)
PY
    echo "$stamp" >"$disk/template/stamp"
fi
expected_files=$(find "$template" -type f | wc -l)
expected_folders=$(find "$template" -mindepth 1 -type d | wc -l)
expected_small_files=$(find "$template/Samples" -type f | wc -l)

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Milliseconds that the command takes, wall clock and CPU (user + system,
# its children included); it must succeed. The CPU time is the steadier
# figure on a machine that others share.
time_ms() {
    local TIMEFORMAT='%R %U %S' timing
    timing=$({ time "$@" >"$work/last.out" 2>&1; } 2>&1) ||
        { echo "bench: failed: $*" >&2; cat "$work/last.out" >&2; exit 1; }
    echo "$timing" | awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }'
}

check_moved() {
    local destination=$1 source=$2 expected=${3:-$expected_files} files
    files=$(find "$destination" -type f | wc -l)
    [ "$files" -eq "$expected" ] || { echo "bench: $files files arrived, expected $expected" >&2; exit 1; }
    [ ! -e "$source" ] || [ -z "$(find "$source" -type f)" ] || { echo "bench: files left in $source" >&2; exit 1; }
}

fresh_same_volume() {
    rm -rf "$run"
    mkdir -p "$run"
    # Hard links: a fresh product per run without copying the data again.
    cp -al "$template" "$run/Product"
    sync
}

fresh_across_volumes() {
    rm -rf "$run" "$volume/Product"
    mkdir -p "$run"
    cp -a "$template" "$volume/Product"
    sync
}

fresh_small_across_volumes() {
    rm -rf "$run" "$volume/Product"
    mkdir -p "$run" "$volume/Product"
    cp -a "$template/Samples" "$volume/Product/Samples"
    sync
}

tool_move() {
    "$bin/stowhand" --install-products "$1|Bench" --installationPath "$2" --pluginFormats ""
}
progress_move() {
    "$bin/stowhand" --install-products "$1|Bench" --installationPath "$2" --pluginFormats "" --progress
}
before_move() {
    "$bin/stowhand-before" --install-products "$1|Bench" --installationPath "$2" --pluginFormats ""
}
cp_rm_move() {
    cp -a "$1" "$2" && rm -rf "$1"
}
floor_rm_move() {
    "$bin/floor-mover" "$1" "$2" && rm -rf "$1"
}
rsync_move() {
    rsync -a --remove-source-files "$1/" "$2/"
}

# floor+rmdir: the floor, then the removal of the emptied source folders,
# which the command must do as well.
same_contenders=(stowhand stowhand+progress floor floor+rmdir rsync cp+rm)
declare -A same_command=([stowhand]=tool_move [stowhand+progress]=progress_move
                         [floor]="$bin/floor-mover" [floor+rmdir]=floor_rm_move
                         [rsync]=rsync_move [cp+rm]=cp_rm_move)
cross_contenders=(stowhand stowhand+progress copy-floor copy-floor+temp cp+rm)
declare -A cross_command=([stowhand]=tool_move [stowhand+progress]=progress_move
                          [copy-floor]="$bin/copy-floor"
                          [copy-floor+temp]="$bin/copy-floor --via-temporary" [cp+rm]=cp_rm_move)
small_contenders=(stowhand stowhand+progress copy-floor copy-floor+temp rsync cp+rm)
declare -A small_command=([stowhand]=tool_move [stowhand+progress]=progress_move
                          [copy-floor]="$bin/copy-floor"
                          [copy-floor+temp]="$bin/copy-floor --via-temporary"
                          [rsync]=rsync_move [cp+rm]=cp_rm_move)
if [ -n "$baseline" ]; then
    same_contenders+=(before)
    same_command[before]=before_move
    cross_contenders+=(before)
    cross_command[before]=before_move
    small_contenders+=(before)
    small_command[before]=before_move
fi
declare -A times cpu

echo "product: $expected_files files ($small_files small + $blob_parts .blob, $blob_mib MiB), $expected_folders folders; $rounds rounds"

# --- same volume
# The order turns every round, so that no contender always follows the
# clean-up of the same other one (the file system may still be busy with it).
rotated() {
    local round=$1 i
    shift
    for ((i = 0; i < $#; i++)); do
        local index=$(((i + round) % $# + 1))
        echo "${!index}"
    done
}

for ((round = 1; round <= rounds; round++)); do
    for name in $(rotated "$round" "${same_contenders[@]}"); do
        fresh_same_volume
        result=$(time_ms ${same_command[$name]} "$run/Product" "$run/Installed")
        check_moved "$run/Installed" "$run/Product"
        times[same.$name]+="${result% *} "
        cpu[same.$name]+="${result#* } "
        echo "  round $round, same volume, $name: ${result% *} ms, CPU ${result#* } ms"
    done
done

# --- system calls per moved file
syscalls_per_file() {
    fresh_same_volume
    strace -c -f -o "$work/strace.txt" "$@" >/dev/null
    check_moved "$run/Installed" "$run/Product"
    awk -v files="$expected_files" '$NF == "total" { printf "%.2f (%d calls)", $4 / files, $4 }' "$work/strace.txt"
}
tool_syscalls=$(syscalls_per_file "$bin/stowhand" --install-products "$run/Product|Bench" \
    --installationPath "$run/Installed" --pluginFormats "")
cp "$work/strace.txt" "$work/strace-stowhand.txt"
floor_syscalls=$(syscalls_per_file "$bin/floor-mover" "$run/Product" "$run/Installed")
cp "$work/strace.txt" "$work/strace-floor.txt"
fresh_same_volume
strace -c -f -o "$work/strace-stowhand-blobpath.txt" "$bin/stowhand" --install-products "$run/Product|Bench" \
    --installationPath "$run/Installed" --blobPath "$run/Blobs" --pluginFormats "" >/dev/null
blob_syscalls=$(awk -v files="$expected_files" '$NF == "total" { printf "%.2f (%d calls)", $4 / files, $4 }' \
    "$work/strace-stowhand-blobpath.txt")

# --- across volumes
mkdir -p "$volume"
mount -t tmpfs -o "size=$((blob_mib + 512))m" tmpfs "$volume"
for ((round = 1; round <= rounds; round++)); do
    for name in $(rotated "$round" "${cross_contenders[@]}"); do
        fresh_across_volumes
        result=$(time_ms ${cross_command[$name]} "$volume/Product" "$run/Installed")
        check_moved "$run/Installed" "$volume/Product"
        times[cross.$name]+="${result% *} "
        cpu[cross.$name]+="${result#* } "
        echo "  round $round, across volumes, $name: ${result% *} ms, CPU ${result#* } ms"
    done
done

# --- many small files across volumes
for ((round = 1; round <= rounds; round++)); do
    for name in $(rotated "$round" "${small_contenders[@]}"); do
        fresh_small_across_volumes
        result=$(time_ms ${small_command[$name]} "$volume/Product" "$run/Installed")
        check_moved "$run/Installed" "$volume/Product" "$expected_small_files"
        times[small.$name]+="${result% *} "
        cpu[small.$name]+="${result#* } "
        echo "  round $round, small files across volumes, $name: ${result% *} ms, CPU ${result#* } ms"
    done
done
umount "$volume"
rm -rf "$run"
if [ "$host_disk" != 1 ]; then
    umount "$disk"
    rm -f "$work/disk.img"
fi

medianOf() {
    echo $1 | tr ' ' '\n' | median
}

# One line per contender: median wall time and CPU time, each with its
# ratio to the floor, then the wall times of the runs.
report() {
    local kind=$1 floor=$2 name
    shift 2
    local floor_ms floor_cpu
    floor_ms=$(medianOf "${times[$kind.$floor]}")
    floor_cpu=$(medianOf "${cpu[$kind.$floor]}")
    printf '  %-16s %8s %7s   %8s %7s\n' "" "wall ms" "ratio" "CPU ms" "ratio"
    for name in "$@"; do
        local ms cpu_ms
        ms=$(medianOf "${times[$kind.$name]}")
        cpu_ms=$(medianOf "${cpu[$kind.$name]}")
        printf '  %-16s %8d %6.2fx   %8d %6.2fx   (wall: %s)\n' "$name" "$ms" \
            "$(awk -v a="$ms" -v b="$floor_ms" 'BEGIN { print a / (b ? b : 1) }')" "$cpu_ms" \
            "$(awk -v a="$cpu_ms" -v b="$floor_cpu" 'BEGIN { print a / (b ? b : 1) }')" \
            "${times[$kind.$name]% }"
    done
}

# Ratio of stowhand (or |3|) to another contender, wall and CPU.
ratio_to() {
    local kind=$1 other=$2 one=${3:-stowhand}
    awk -v a="$(medianOf "${times[$kind.$one]}")" -v b="$(medianOf "${times[$kind.$other]}")" \
        -v c="$(medianOf "${cpu[$kind.$one]}")" -v d="$(medianOf "${cpu[$kind.$other]}")" \
        'BEGIN { printf "%.3fx wall, %.3fx CPU", a / b, c / d }'
}
# The costs measured side by side: --progress against the same run without
# it, and (with --baseline) this build against the one before it.
costs() {
    local kind=$1
    echo "  --progress: $(ratio_to "$kind" stowhand stowhand+progress)"
    [ -z "$baseline" ] || echo "  this build to before: $(ratio_to "$kind" before)"
}
echo
echo "same volume, $([ "$host_disk" = 1 ] && echo "the machine's disk" || echo "a fresh ext4") (medians, ratios to the floor):"
report same floor "${same_contenders[@]}"
echo "  stowhand to floor+rmdir: $(ratio_to same floor+rmdir)"
echo "  system calls per moved file: stowhand $tool_syscalls, floor $floor_syscalls"
echo "  stowhand with --blobPath (a second walk for the content): $blob_syscalls"
costs same
echo
echo "across volumes, tmpfs to disk (medians, ratios to the copy floor):"
report cross copy-floor "${cross_contenders[@]}"
echo "  stowhand to copy-floor+temp: $(ratio_to cross copy-floor+temp)"
costs cross
echo
echo "many small files across volumes, tmpfs to disk (medians, ratios to the copy floor):"
report small copy-floor "${small_contenders[@]}"
echo "  stowhand to copy-floor+temp: $(ratio_to small copy-floor+temp)"
echo "  stowhand to rsync: $(ratio_to small rsync)"
costs small
echo
echo "strace summaries: $work/strace-stowhand.txt, $work/strace-floor.txt"
