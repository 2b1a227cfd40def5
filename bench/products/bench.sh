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
#   large files across volumes (the .blob content alone, tmpfs to disk;
#     4 x 256 MiB with --blob-mib 1024 --blob-parts 4): stowhand, copy-floor,
#     copy-floor+temp, cp -a + rm -rf.
#   many small files across volumes (the 20,000 small files alone, tmpfs to
#     disk): stowhand, copy-floor, copy-floor+temp, rsync -a
#     --remove-source-files, cp -a + rm -rf.
#   In every group stowhand also runs with --progress (its lines go to a
#   file, as a caller reads them): the cost of the progress lines. The room
#   check has no switch; its cost is what --baseline shows against the build
#   before it.
#   durable (+sync): every command of the two groups across volumes, floors
#     and peers alike, also timed followed by a sync of the installation's
#     file system (sync -f): the tool makes a copy durable before its source
#     goes, so it is judged against floors that end durable too.
#   the fixed cost of the journal and receipt, one line per group: the
#     fsync, write and rename calls on the receipt folder (strace -y of one
#     install, filtered on that folder), with the time spent in them.
#
# The synthetic product: 20,000 small files in 2,040 folders plus .blob
# content (1 GiB by default). Runs as root in a private mount namespace,
# chrooted into a copy-on-write overlay of / (its changes in a small tmpfs
# that vanishes with the namespace) into which only the work folder is
# mounted as itself, so no run can write anywhere else on the machine. The
# tool's receipt folder (/Library/Application Support/Stowhand, where the
# journal lives too) is a folder of the disk under test mounted there, so
# that the tool writes its journal and receipt as it does on a Mac and their
# fsync calls reach the same disk as the files.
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
# --blob-parts N splits the content into N .blob files (16 by default; 4 with
# --blob-mib 1024 is the large-file group: 4 x 256 MiB).
#
# usage: bench/products/bench.sh [--blob-mib N] [--blob-parts N] [--rounds N] [--tool PATH] [--baseline PATH] [--work DIR] [--host-disk]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
blob_mib=1024
blob_parts=16
rounds=5
tool=$top/build/gcc/stowhand
work=/var/tmp/stowhand-bench
host_disk=0
baseline=
while [ $# -gt 0 ]; do
    case $1 in
        --blob-mib) blob_mib=$2; shift 2 ;;
        --blob-parts) blob_parts=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --tool) tool=$(readlink -f "$2"); shift 2 ;;
        --baseline) baseline=$(readlink -f "$2"); shift 2 ;;
        --work) work=$2; shift 2 ;;
        --host-disk) host_disk=1; shift ;;
        *) echo "usage: $0 [--blob-mib N] [--blob-parts N] [--rounds N] [--tool PATH] [--baseline PATH] [--work DIR] [--host-disk]" >&2; exit 2 ;;
    esac
done

small_files=20000
groups=40
folders_per_group=50

if [ -z "${STOWHAND_BENCH_INSIDE:-}" ]; then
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
    # The script goes into the work folder: only that is seen as it is
    # inside the overlay.
    cp "$0" "$work/bin/bench.sh"
    STOWHAND_BENCH_INSIDE=1 exec unshare --mount --propagation private \
        "$work/bin/bench.sh" --blob-mib "$blob_mib" --blob-parts "$blob_parts" --rounds "$rounds" --tool "$tool" --work "$work" \
        $([ -n "$baseline" ] && echo --baseline "$baseline") \
        $([ "$host_disk" = 1 ] && echo --host-disk)
fi
if [ "$STOWHAND_BENCH_INSIDE" = 1 ]; then
    # The overlay of / with the work folder mounted in as itself, then the
    # same script again inside it.
    overlay=$work/overlay
    mkdir -p "$overlay"
    mount -t tmpfs -o size=256m,mode=0700 bench-overlay "$overlay"
    mkdir "$overlay/upper" "$overlay/work" "$overlay/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$overlay/upper,workdir=$overlay/work" "$overlay/root"
    mount --rbind /dev "$overlay/root/dev"
    mount -t proc proc "$overlay/root/proc"
    mount --bind "$work" "$overlay/root$work"
    STOWHAND_BENCH_INSIDE=2 exec chroot "$overlay/root" \
        "$work/bin/bench.sh" --blob-mib "$blob_mib" --blob-parts "$blob_parts" --rounds "$rounds" --tool "$tool" --work "$work" \
        $([ -n "$baseline" ] && echo --baseline "$baseline") \
        $([ "$host_disk" = 1 ] && echo --host-disk)
fi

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
receipt_home="/Library/Application Support/Stowhand"
mkdir -p "$disk/receipts" "$receipt_home"
mount --bind "$disk/receipts" "$receipt_home"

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

# Each install starts without a receipt of an earlier one.
forget_receipts() {
    rm -rf "$receipt_home/Receipts"
}

fresh_same_volume() {
    forget_receipts
    rm -rf "$run"
    mkdir -p "$run"
    # Hard links: a fresh product per run without copying the data again.
    cp -al "$template" "$run/Product"
    sync
}

fresh_across_volumes() {
    forget_receipts
    rm -rf "$run" "$volume/Product"
    mkdir -p "$run"
    cp -a "$template" "$volume/Product"
    sync
}

fresh_small_across_volumes() {
    forget_receipts
    rm -rf "$run" "$volume/Product"
    mkdir -p "$run" "$volume/Product"
    cp -a "$template/Samples" "$volume/Product/Samples"
    sync
}

fresh_large_across_volumes() {
    forget_receipts
    rm -rf "$run" "$volume/Product"
    mkdir -p "$run" "$volume/Product"
    cp -a "$template/Content" "$volume/Product/Content"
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
large_contenders=("${cross_contenders[@]}")
declare -A large_command
for name in "${large_contenders[@]}"; do large_command[$name]=${cross_command[$name]}; done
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
    large_contenders+=(before)
    large_command[before]=before_move
fi
# Durable: each command across volumes also followed by a sync of the
# installation's file system (only that one, so that what others write to
# the machine's disk stays out of the figure, but for --host-disk).
synced() {
    "$@" && sync -f "$run"
}
add_synced() {
    local kind=$1 name
    local -n contenders=${kind}_contenders commands=${kind}_command synced_contenders=${kind}_synced
    synced_contenders=()
    for name in "${contenders[@]}"; do
        commands[$name+sync]="synced ${commands[$name]}"
        synced_contenders+=("$name+sync")
    done
}
add_synced cross
add_synced small
add_synced large
same_synced=() # one volume: nothing to make durable across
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

# timed_rounds KIND LABEL FRESH SOURCE EXPECTED: the rounds of one group,
# each contender (and its durable twin, where the group has them) on a
# fresh product, interleaved; the medians are taken from times and cpu.
timed_rounds() {
    local kind=$1 label=$2 fresh=$3 source=$4 expected=$5 round name result
    local -n contenders=${kind}_contenders synced_contenders=${kind}_synced commands=${kind}_command
    for ((round = 1; round <= rounds; round++)); do
        for name in $(rotated "$round" "${contenders[@]}" "${synced_contenders[@]}"); do
            $fresh
            result=$(time_ms ${commands[$name]} "$source" "$run/Installed")
            check_moved "$run/Installed" "$source" "$expected"
            times[$kind.$name]+="${result% *} "
            cpu[$kind.$name]+="${result#* } "
            echo "  round $round, $label, $name: ${result% *} ms, CPU ${result#* } ms"
        done
    done
}

timed_rounds same "same volume" fresh_same_volume "$run/Product" "$expected_files"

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

# --- the fixed cost of the journal and receipt: one install traced with
# each descriptor's file named (-y) and the time in each call (-T); the
# calls on the receipt folder's files are the journal's and the receipt's.
fixed_cost() {
    local trace=$1
    shift
    strace -f -y -T -o "$trace" \
        -e trace=fsync,fdatasync,syncfs,write,pwrite64,rename,renameat,renameat2 "$@" >/dev/null 2>&1 ||
        { echo "bench: failed under strace: $*" >&2; exit 1; }
    awk -v home="$receipt_home" '
        {
            line = $0
            sub(/^[0-9]+ +/, "", line)
            open = index(line, "(")
            name = substr(line, 1, open - 1)
            rest = substr(line, open + 1)
            at = index(rest, home)
            # The call must name the folder by its first argument (a
            # descriptor, or a path), not merely write its name somewhere.
            if (at == 0 || substr(rest, 1, at - 1) !~ /^([0-9]+<|AT_FDCWD, "|")$/)
                next
            parts = split(line, after, " = ")
            result = after[parts] + 0
            seconds = after[parts]
            sub(/.*</, "", seconds)
            sub(/>.*/, "", seconds)
            if (name ~ /sync/) { syncs++; sync_s += seconds }
            else if (name ~ /write/) { writes++; bytes += result; write_s += seconds }
            else if (name ~ /rename/) { renames++; rename_s += seconds }
        }
        END {
            printf "%d fsync (%.1f ms), %d writes (%d bytes, %.1f ms), %d renames (%.1f ms)",
                syncs, sync_s * 1000, writes, bytes, write_s * 1000, renames, rename_s * 1000
        }' "$trace"
}
# fixed_costs KIND SOURCE FRESH: the line of this build and of the one before.
fixed_costs() {
    local kind=$1 source=$2 fresh=$3 line
    $fresh
    line="stowhand $(fixed_cost "$work/trace-$kind-stowhand.txt" "$bin/stowhand" \
        --install-products "$source|Bench" --installationPath "$run/Installed" --pluginFormats "")"
    if [ -n "$baseline" ]; then
        $fresh
        line+="; before $(fixed_cost "$work/trace-$kind-before.txt" "$bin/stowhand-before" \
            --install-products "$source|Bench" --installationPath "$run/Installed" --pluginFormats "")"
    fi
    echo "$line"
}
same_fixed=$(fixed_costs same "$run/Product" fresh_same_volume)

# System calls per copied file of one run, without a trailing sync.
calls_per_file() {
    local files=$1 fresh=$2 summary=$3
    shift 3
    $fresh
    strace -c -f -o "$summary" "$@" >/dev/null
    awk -v files="$files" '$NF == "total" { printf "%.2f (%d calls)", $4 / files, $4 }' "$summary"
}

# --- across volumes
mkdir -p "$volume"
mount -t tmpfs -o "size=$((blob_mib + 512))m" tmpfs "$volume"
timed_rounds cross "across volumes" fresh_across_volumes "$volume/Product" "$expected_files"
cross_fixed=$(fixed_costs cross "$volume/Product" fresh_across_volumes)

# --- the large files alone across volumes (the .blob content)
expected_large_files=$(find "$template/Content" -type f | wc -l)
timed_rounds large "large files across volumes" fresh_large_across_volumes "$volume/Product" "$expected_large_files"
large_calls="stowhand $(calls_per_file "$expected_large_files" fresh_large_across_volumes \
    "$work/strace-large-stowhand.txt" "$bin/stowhand" --install-products "$volume/Product|Bench" \
    --installationPath "$run/Installed" --pluginFormats "")"
large_calls+=", copy-floor $(calls_per_file "$expected_large_files" fresh_large_across_volumes \
    "$work/strace-large-copy-floor.txt" "$bin/copy-floor" "$volume/Product" "$run/Installed")"

# --- many small files across volumes
timed_rounds small "small files across volumes" fresh_small_across_volumes "$volume/Product" "$expected_small_files"
small_fixed=$(fixed_costs small "$volume/Product" fresh_small_across_volumes)
small_calls="stowhand $(calls_per_file "$expected_small_files" fresh_small_across_volumes \
    "$work/strace-small-stowhand.txt" "$bin/stowhand" --install-products "$volume/Product|Bench" \
    --installationPath "$run/Installed" --pluginFormats "")"
small_calls+=", copy-floor $(calls_per_file "$expected_small_files" fresh_small_across_volumes \
    "$work/strace-small-copy-floor.txt" "$bin/copy-floor" "$volume/Product" "$run/Installed")"
small_calls+=", copy-floor+temp $(calls_per_file "$expected_small_files" fresh_small_across_volumes \
    "$work/strace-small-copy-floor-temp.txt" "$bin/copy-floor" --via-temporary "$volume/Product" "$run/Installed")"
if [ -n "$baseline" ]; then
    small_calls+=", before $(calls_per_file "$expected_small_files" fresh_small_across_volumes \
        "$work/strace-small-before.txt" "$bin/stowhand-before" --install-products "$volume/Product|Bench" \
        --installationPath "$run/Installed" --pluginFormats "")"
fi
umount "$volume"
rm -rf "$run"
umount "$receipt_home"
if [ "$host_disk" != 1 ]; then
    umount "$disk"
    rm -f "$work/disk.img"
fi

medianOf() {
    echo $1 | tr ' ' '\n' | median
}

# One line per contender: median wall time and CPU time, each with its
# ratio to the floor, then the wall times of the runs. NAME_WIDTH widens
# the names' column (the durable groups' names are longer).
report() {
    local kind=$1 floor=$2 name width=${NAME_WIDTH:-16}
    shift 2
    local floor_ms floor_cpu
    floor_ms=$(medianOf "${times[$kind.$floor]}")
    floor_cpu=$(medianOf "${cpu[$kind.$floor]}")
    printf '  %-*s %8s %7s   %8s %7s\n' "$width" "" "wall ms" "ratio" "CPU ms" "ratio"
    for name in "$@"; do
        local ms cpu_ms
        ms=$(medianOf "${times[$kind.$name]}")
        cpu_ms=$(medianOf "${cpu[$kind.$name]}")
        printf '  %-*s %8d %6.2fx   %8d %6.2fx   (wall: %s)\n' "$width" "$name" "$ms" \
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
# The durable twin of group KIND, titled TITLE: each command followed by a
# sync of the disk, against the floors followed by one too.
report_durable() {
    local kind=$1 title=$2
    local -n synced_names=${kind}_synced
    echo "$title, durable: each command followed by sync -f of the disk (medians, ratios to copy-floor+sync):"
    NAME_WIDTH=22 report "$kind" copy-floor+sync "${synced_names[@]}"
    echo "  stowhand+sync to copy-floor+temp+sync: $(ratio_to "$kind" copy-floor+temp+sync stowhand+sync)"
    [ "$kind" != small ] || echo "  stowhand+sync to rsync+sync: $(ratio_to small rsync+sync stowhand+sync)"
    [ -z "$baseline" ] || echo "  this build to before, durable: $(ratio_to "$kind" before+sync stowhand+sync)"
}
echo
echo "same volume, $([ "$host_disk" = 1 ] && echo "the machine's disk" || echo "a fresh ext4") (medians, ratios to the floor):"
report same floor "${same_contenders[@]}"
echo "  stowhand to floor+rmdir: $(ratio_to same floor+rmdir)"
echo "  system calls per moved file: stowhand $tool_syscalls, floor $floor_syscalls"
echo "  stowhand with --blobPath (a second walk for the content): $blob_syscalls"
costs same
echo "  journal and receipt, fixed cost: $same_fixed"
echo
echo "across volumes, tmpfs to disk (medians, ratios to the copy floor):"
report cross copy-floor "${cross_contenders[@]}"
echo "  stowhand to copy-floor+temp: $(ratio_to cross copy-floor+temp)"
costs cross
echo "  journal and receipt, fixed cost: $cross_fixed"
echo
report_durable cross "across volumes"
echo
echo "large files alone across volumes ($expected_large_files .blob, $blob_mib MiB), tmpfs to disk (medians, ratios to the copy floor):"
report large copy-floor "${large_contenders[@]}"
echo "  stowhand to copy-floor+temp: $(ratio_to large copy-floor+temp)"
costs large
echo "  system calls per copied file (without a sync): $large_calls"
echo
report_durable large "large files"
echo
echo "many small files across volumes, tmpfs to disk (medians, ratios to the copy floor):"
report small copy-floor "${small_contenders[@]}"
echo "  stowhand to copy-floor+temp: $(ratio_to small copy-floor+temp)"
echo "  stowhand to rsync: $(ratio_to small rsync)"
costs small
echo "  system calls per copied file (without a sync): $small_calls"
echo "  journal and receipt, fixed cost: $small_fixed"
echo
report_durable small "many small files across volumes"
echo
echo "strace summaries: $work/strace-stowhand.txt, $work/strace-floor.txt, $work/strace-small-*.txt;" \
    "traces of the journal and receipt: $work/trace-*.txt"
