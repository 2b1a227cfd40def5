# Benchmark case, run inside the end-to-end sandbox by bench/journal/run.sh
# (never on the host's folders): the install of the synthetic product of
# bench/products (20,000 small files in 2,000 folders plus .blob content),
# with the journal and without it (--baseline), alternating, on
#   - the same volume: product and installation path on one ext4 file system;
#   - across volumes: the product on a tmpfs, the installation path on ext4.
# The disk is a fresh ext4 file system in an image, mounted through a loop
# device whose nodes this case makes in the sandbox's own /dev, and the
# receipt folder (where the journal lives) is on it too, so that every fsync
# reaches a file-system journal and the loop device as on a real disk.
# run.sh puts the settings first in this file: BLOB_MIB, ROUNDS.

SMALL_FILES=20000
FOLDER_GROUPS=40
FOLDERS_PER_GROUP=50
BLOB_PARTS=16
DISK=/bench
VOLUME=/bench-volume
TEMPLATE=$DISK/template/Product
RUN=$DISK/run
RECEIPT_HOME="/Library/Application Support/Stowhand"
BEFORE=/opt/stowhand/bin/attacker

setup_disk() {
    local i
    [ -e /dev/loop-control ] || mknod /dev/loop-control c 10 237
    for ((i = 0; i < 64; i++)); do [ -e "/dev/loop$i" ] || mknod "/dev/loop$i" b 7 "$i"; done
    truncate -s $((BLOB_MIB * 3 + 2048))M /var/tmp/disk.img
    mkfs.ext4 -q -F /var/tmp/disk.img
    mkdir -p "$DISK" "$VOLUME"
    mount -o loop /var/tmp/disk.img "$DISK" || fail "cannot mount the disk image"
    mkdir -p "$DISK/receipts" "$RECEIPT_HOME"
    mount --bind "$DISK/receipts" "$RECEIPT_HOME"
    mount -t tmpfs -o "size=$((BLOB_MIB + 512))m" tmpfs "$VOLUME"
}

make_template() {
    /usr/bin/python3 - "$TEMPLATE" "$SMALL_FILES" "$FOLDER_GROUPS" "$FOLDERS_PER_GROUP" "$BLOB_MIB" "$BLOB_PARTS" <<'PY'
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
}

fresh_same_volume() {
    rm -rf "$RUN"
    mkdir -p "$RUN"
    cp -al "$TEMPLATE" "$RUN/Product"
    sync
}

fresh_across_volumes() {
    rm -rf "$RUN" "$VOLUME/Product"
    mkdir -p "$RUN"
    cp -a "$TEMPLATE" "$VOLUME/Product"
    sync
}

# Wall and CPU milliseconds of one command, which must succeed.
time_ms() {
    local TIMEFORMAT='%R %U %S' timing
    timing=$({ time "$@" >"$E2E/last.out" 2>&1; } 2>&1) ||
        fail "failed: $* ($(tail -3 "$E2E/last.out"))"
    echo "$timing" | awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }'
}

install_with() {
    "$1" --install-products "$2|Bench" --installationPath "$RUN/Installed" --pluginFormats ""
}
journal_install() { install_with "$STOWHAND" "$1"; }
before_install() { install_with "$BEFORE" "$1"; }

declare -A WALL CPU
record() {
    WALL[$1]+="${2% *} "
    CPU[$1]+="${2#* } "
}

median_of() {
    echo $1 | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# The median of the rounds' own ratios (each round runs both contenders back
# to back, so a machine that others load in turns weighs less).
paired() {
    local name=$1 reference=$2
    paste -d' ' <(echo ${WALL[$name]} | tr ' ' '\n') <(echo ${WALL[$reference]} | tr ' ' '\n') |
        awk '{ print $1 / $2 }' | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

report() {
    local name=$1 reference=$2 w c rw rc
    w=$(median_of "${WALL[$name]}"); c=$(median_of "${CPU[$name]}")
    rw=$(median_of "${WALL[$reference]}"); rc=$(median_of "${CPU[$reference]}")
    printf '  %-16s %7d ms %7d ms CPU   / %-16s %5.3fx wall %5.3fx CPU   (wall: %s)\n' "$name" "$w" "$c" \
        "$reference" "$(awk -v a="$w" -v b="$rw" 'BEGIN { print a / (b ? b : 1) }')" \
        "$(awk -v a="$c" -v b="$rc" 'BEGIN { print a / (b ? b : 1) }')" "${WALL[$name]% }"
}

# strace -c summary of one install: the count of the named calls.
count_calls() {
    awk -v names="$2" 'BEGIN { n = split(names, list, ","); for (i = 1; i <= n; i++) want[list[i]] = 1 }
        $NF in want { total += $4 } END { print total + 0 }' "$1"
}

# The same summary (strace -c -w: wall time in the calls): milliseconds in
# the named calls.
time_in_calls() {
    awk -v names="$2" 'BEGIN { n = split(names, list, ","); for (i = 1; i <= n; i++) want[list[i]] = 1 }
        $NF in want { total += $2 } END { printf "%.1f", total * 1000 }' "$1"
}

bench_journal() {
    setup_disk
    make_template
    local round files contender kind
    files=$(find "$TEMPLATE" -type f | wc -l)
    echo "product: $files files ($SMALL_FILES small + $BLOB_PARTS .blob, $BLOB_MIB MiB); $ROUNDS rounds"
    for ((round = 1; round <= ROUNDS; round++)); do
        for contender in $([ $((round % 2)) = 1 ] && echo "journal before" || echo "before journal"); do
            fresh_same_volume
            record "same.$contender" "$(time_ms ${contender}_install "$RUN/Product")"
            [ -z "$(find "$RECEIPT_HOME/Receipts" -name '*.journal')" ] || fail "a journal stays"
            fresh_across_volumes
            record "cross.$contender" "$(time_ms ${contender}_install "$VOLUME/Product")"
        done
        echo "  round $round done"
    done
    local binary
    for contender in journal before; do
        binary=$STOWHAND
        [ "$contender" = journal ] || binary=$BEFORE
        fresh_same_volume
        strace -c -w -f -o "$E2E/strace-same-$contender.txt" "$binary" --install-products "$RUN/Product|Bench" \
            --installationPath "$RUN/Installed" --pluginFormats "" >/dev/null
        fresh_across_volumes
        strace -c -w -f -o "$E2E/strace-cross-$contender.txt" "$binary" --install-products "$VOLUME/Product|Bench" \
            --installationPath "$RUN/Installed" --pluginFormats "" >/dev/null
    done
    echo
    echo "medians (wall, CPU = user + system), ratios to the build without the journal:"
    report same.journal same.before
    report cross.journal cross.before
    echo "  median of the rounds' wall-time ratios: same volume $(paired same.journal same.before)x," \
        "across volumes $(paired cross.journal cross.before)x"
    for kind in same cross; do
        for contender in journal before; do
            local summary=$E2E/strace-$kind-$contender.txt
            echo "  $kind volume, $contender: $(awk '$NF == "total" { print $4 }' "$summary") calls," \
                "fsync $(count_calls "$summary" fsync,fdatasync) ($(time_in_calls "$summary" fsync,fdatasync) ms)," \
                "renames $(count_calls "$summary" rename,renameat,renameat2)," \
                "writes $(count_calls "$summary" write,pwrite64)"
        done
    done
    umount "$RECEIPT_HOME" "$VOLUME" "$DISK"
    pass
}
