# Benchmark case, run inside the end-to-end sandbox by bench/receipts/run.sh
# (never on the host's folders): what the receipts cost and what the
# commands on them take, each side by side with a reference in one run,
# interleaved, medians.
#
#   install, same volume:   stowhand (writes a receipt) / the build before
#                           receipts (--baseline);
#   install, across volumes (tmpfs to disk): the same two;
#   hashing the installed files once (sha256sum over every file): what
#                           "hash each renamed file once" would add;
#   --verify-product / sha256sum over the same files;
#   --uninstall-product / rm -rf of the same installed tree.
#
# The synthetic product of bench/products: 20,000 small files in 2,000
# folders plus .blob content. The disk is a fresh ext4 file system in an
# image (mounted through a loop device whose nodes this case makes in the
# sandbox's own /dev), and the receipt folder lies on it too, so that the
# receipt's fsync calls reach a journal as they would on a Mac's disk.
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
# run.sh hands the build before receipts in through run-case's slot for an
# extra program.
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
stowhand_install() { install_with "$STOWHAND" "$1"; }
before_install() { install_with "$BEFORE" "$1"; }
hash_installed() { find "$RUN/Installed" -type f -print0 | xargs -0 sha256sum >/dev/null; }
verify_installed() { "$STOWHAND" --verify-product Bench; }
uninstall_installed() { "$STOWHAND" --uninstall-product Bench; }
remove_installed() { rm -rf "$RUN/Installed"; }

declare -A WALL CPU
# Records one timing: record NAME "WALL CPU".
record() {
    WALL[$1]+="${2% *} "
    CPU[$1]+="${2#* } "
}

median_of() {
    echo $1 | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# One line: a contender, its median wall and CPU time, and the ratios to
# the reference's.
report() {
    local name=$1 reference=$2 label=${3:-$1} w c rw rc
    w=$(median_of "${WALL[$name]}"); c=$(median_of "${CPU[$name]}")
    rw=$(median_of "${WALL[$reference]}"); rc=$(median_of "${CPU[$reference]}")
    printf '  %-34s %7d ms %7d ms CPU   %-20s %5.2fx wall %5.2fx CPU\n' "$label" "$w" "$c" "/ $reference" \
        "$(awk -v a="$w" -v b="$rw" 'BEGIN { print a / (b ? b : 1) }')" \
        "$(awk -v a="$c" -v b="$rc" 'BEGIN { print a / (b ? b : 1) }')"
}

bench_receipts() {
    setup_disk
    make_template
    local round files
    files=$(find "$TEMPLATE" -type f | wc -l)
    echo "product: $files files ($SMALL_FILES small + $BLOB_PARTS .blob, $BLOB_MIB MiB); $ROUNDS rounds"
    for ((round = 1; round <= ROUNDS; round++)); do
        # The order flips every round.
        for contender in $([ $((round % 2)) = 1 ] && echo "stowhand before" || echo "before stowhand"); do
            fresh_same_volume
            record "same.$contender" "$(time_ms ${contender}_install "$RUN/Product")"
            fresh_across_volumes
            record "cross.$contender" "$(time_ms ${contender}_install "$VOLUME/Product")"
        done
        # The commands on one installed tree; rm -rf on another, the same.
        fresh_same_volume
        stowhand_install "$RUN/Product" >/dev/null || fail "install failed"
        sync
        for contender in $([ $((round % 2)) = 1 ] && echo "verify hash" || echo "hash verify"); do
            record "$contender" "$(time_ms ${contender}_installed)"
        done
        record uninstall "$(time_ms uninstall_installed)"
        [ -z "$(find "$RUN/Installed" -type f 2>/dev/null | head -1)" ] || fail "the uninstall left files"
        fresh_same_volume
        stowhand_install "$RUN/Product" >/dev/null || fail "install failed"
        sync
        record rm "$(time_ms remove_installed)"
        echo "  round $round done"
    done

    # System calls of one same-volume install each.
    fresh_same_volume
    strace -c -f -o "$E2E/strace-stowhand.txt" "$STOWHAND" --install-products "$RUN/Product|Bench" \
        --installationPath "$RUN/Installed" --pluginFormats "" >/dev/null
    fresh_same_volume
    strace -c -f -o "$E2E/strace-before.txt" "$BEFORE" --install-products "$RUN/Product|Bench" \
        --installationPath "$RUN/Installed" --pluginFormats "" >/dev/null
    local receipt
    receipt=$(ls "$RECEIPT_HOME/Receipts/"*.json)
    echo
    echo "receipt: $(wc -c <"$receipt") bytes, $(grep -c '"path"' "$receipt") entries"
    echo "medians (wall, CPU = user + system), ratios to the reference:"
    report same.stowhand same.before
    report cross.stowhand cross.before
    report hash same.before "hash every installed file once"
    report verify hash
    report uninstall rm
    for who in stowhand before; do
        echo "  system calls, same-volume install, $who: $(awk -v files="$files" '$NF == "total" { printf "%d (%.2f per file)", $4, $4 / files }' "$E2E/strace-$who.txt")"
    done
    echo "  fsync and fdatasync calls of stowhand: $(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$E2E/strace-stowhand.txt")"
    umount "$RECEIPT_HOME" "$VOLUME" "$DISK"
    pass
}
