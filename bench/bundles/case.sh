# Benchmark case, run inside the end-to-end sandbox by bench/bundles/run.sh
# (never on the host's folders): plug-in bundles installed over an installed
# older version of the same bundles, side by side with the floors and the
# usual tools, interleaved rounds, medians.
#
# The product: BUNDLES VST3 bundles of 100 files each, laid out as Apple
# documents a bundle with an embedded framework:
#   Contents/Info.plist, PkgInfo, MacOS/<binary>, _CodeSignature/CodeResources,
#   Contents/Resources/Presets/..., Contents/Resources/Images/...,
#   Contents/Frameworks/Engine.framework/Versions/A/{Engine, Resources/...,
#     _CodeSignature/CodeResources}, Versions/Current -> A,
#     Engine -> Versions/Current/Engine, Resources -> Versions/Current/Resources.
# The seals list every other file with its SHA-256 and every link with its
# text. The two binaries of each bundle share BLOB_MIB in all; every other
# file is 200 to 4,000 bytes. The installed older version has other contents
# in the same names, older times, and three files per bundle that only it
# has.
#
# Each file system in FILESYSTEMS (ext4; xfs, made with reflinks; btrfs;
# skipped with a reason where it cannot be made here) is a fresh image in
# the sandbox's memory, mounted through a loop device at the plug-ins folder
# (/Library/Audio/Plug-Ins), so that the product's work folder on it is on
# the same volume as the VST3 folder; the receipt folder is a folder of it
# too, so that the journal's and receipt's fsync calls reach it. Across
# volumes the product is on a tmpfs.
#
# Contenders, each replacing the installed bundles by the product's:
#   stowhand   --install-products "PRODUCT|Bench" --pluginFormats vst3
#   before     the same, the baseline build (run.sh --baseline)
#   floor+rm   rm -rf of the installed bundles, then the per-file floor:
#              bench/products/floor-mover.c (getdents64, mkdir, rename) on one
#              volume, bench/products/copy-floor.c (sendfile) across volumes
#   rsync      rsync -a --delete --remove-source-files (the source emptied,
#              as by every other contender; --delete across the VST3 folder,
#              which holds only these bundles)
#   cp+rm      rm -rf of the installed bundles, cp -a, rm -rf of the source
#              (cp clones where the file system can: reflink=auto)
# After every run the VST3 folder is compared with the new version: every
# file byte for byte, every link with its text, nothing else. The result is
# a column, not an abort: "whole", or what is left of a mix.
# run.sh puts the settings first in this file: BLOB_MIB, ROUNDS, BUNDLES,
# FILESYSTEMS, TOOLS (a folder with floor-mover, copy-floor and the
# baseline build, stowhand-before).

FILES_PER_BUNDLE=100
MOUNT=/Library/Audio/Plug-Ins
VST3=$MOUNT/VST3
WORK=$MOUNT/Bench
TEMPLATE_NEW=$WORK/template/new
TEMPLATE_OLD=$WORK/template/old
RUN=$WORK/run
VOLUME=/bench-volume
IMAGE=/var/tmp/bundles.img
RECEIPT_HOME="/Library/Application Support/Stowhand"
BEFORE=$TOOLS/stowhand-before
CONTENDERS=(stowhand floor+rm rsync cp+rm)
[ ! -x "$BEFORE" ] || CONTENDERS=(stowhand before floor+rm rsync cp+rm)

# --- the file systems

make_loop_nodes() {
    local i
    [ -e /dev/loop-control ] || mknod /dev/loop-control c 10 237
    for ((i = 0; i < 64; i++)); do [ -e "/dev/loop$i" ] || mknod "/dev/loop$i" b 7 "$i"; done
}

# Makes and mounts the file system $1 at the plug-ins folder; where it
# cannot be made here, prints why and returns 1.
mount_disk() {
    local kind=$1 size=$((BLOB_MIB * 6 + 1024)) output= status=0
    rm -f "$IMAGE"
    truncate -s "${size}M" "$IMAGE"
    case $kind in
        # An inode for every 4 KiB: the image holds four copies of the
        # bundles' 24,000 entries or so at once.
        ext4) output=$(mkfs.ext4 -q -F -i 4096 "$IMAGE" 2>&1) || status=$? ;;
        xfs)
            if command -v mkfs.xfs >/dev/null; then
                output=$(mkfs.xfs -q -f -m reflink=1 "$IMAGE" 2>&1) || status=$?
            else
                output="no mkfs.xfs (scripts/install-deps.sh bench installs xfsprogs)" status=1
            fi ;;
        btrfs)
            if command -v mkfs.btrfs >/dev/null; then
                output=$(mkfs.btrfs -q -f "$IMAGE" 2>&1) || status=$?
            else
                output="no mkfs.btrfs (Debian's btrfs-progs)" status=1
            fi ;;
        *) output="unknown file system" status=1 ;;
    esac
    [ "$status" != 0 ] || output=$(mount -o loop "$IMAGE" "$MOUNT" 2>&1) || status=$?
    if [ "$status" != 0 ]; then
        echo "$output"
        rm -f "$IMAGE"
        return 1
    fi
    mkdir -p "$VST3" "$WORK/receipts" "$RECEIPT_HOME"
    mount --bind "$WORK/receipts" "$RECEIPT_HOME"
}

unmount_disk() {
    umount "$RECEIPT_HOME"
    umount "$MOUNT"
    rm -f "$IMAGE"
}

# --- the bundles

make_templates() {
    /usr/bin/python3 - "$TEMPLATE_NEW" "$TEMPLATE_OLD" "$BUNDLES" "$FILES_PER_BUNDLE" "$BLOB_MIB" <<'PY'
import hashlib, os, random, sys, time
new_root, old_root = sys.argv[1], sys.argv[2]
bundles, files_per_bundle, blob_mib = map(int, sys.argv[3:])
binary_size = blob_mib * (1 << 20) // (bundles * 2)
framework = "Contents/Frameworks/Engine.framework"
version = framework + "/Versions/A"
# The bundle's files but its two seals: 100 in all with them.
fixed = ["Contents/Info.plist", "Contents/PkgInfo", "Contents/MacOS/{name}",
         version + "/Engine", version + "/Resources/Info.plist"]
engine_data = [version + "/Resources/engine-%02d.dat" % i for i in range(20)]
rest = files_per_bundle - len(fixed) - len(engine_data) - 2
presets = ["Contents/Resources/Presets/preset-%02d.vstpreset" % i for i in range(rest // 2)]
images = ["Contents/Resources/Images/image-%02d.png" % i for i in range(rest - rest // 2)]
links = [(framework + "/Versions/Current", "A"),
         (framework + "/Engine", "Versions/Current/Engine"),
         (framework + "/Resources", "Versions/Current/Resources")]
old_only = ["Contents/Resources/old-only.dat", "Contents/Resources/Presets/old-only.vstpreset",
            version + "/Resources/old-only.dat"]

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()

def seal(root, entries, link_list):
    lines = ["<plist><dict><key>files</key><dict>"]
    for path, digest in sorted(entries.items()):
        lines.append("<key>%s</key><data>%s</data>" % (os.path.relpath(path, root), digest))
    lines.append("</dict><key>links</key><dict>")
    for path, target in sorted(link_list):
        lines.append("<key>%s</key><string>%s</string>" % (os.path.relpath(path, root), target))
    lines.append("</dict></dict></plist>\n")
    return "\n".join(lines).encode()

def make(root, seed, extra, when):
    random.seed(seed)
    for b in range(bundles):
        name = "Bench Plug %03d" % b
        top = os.path.join(root, name + ".vst3")
        written = {}
        for relative in fixed + engine_data + presets + images + extra:
            relative = relative.format(name=name)
            path = os.path.join(top, relative)
            if relative.endswith(("/" + name, "/Engine")):
                data = os.urandom(binary_size)
            elif relative.endswith("Info.plist"):
                data = ("<plist><dict><key>CFBundleName</key><string>%s</string>"
                        "<key>CFBundleVersion</key><string>%d</string></dict></plist>\n" % (name, seed)).encode()
            elif relative.endswith("PkgInfo"):
                data = b"BNDL????"
            else:
                data = os.urandom(random.randint(200, 4000))
            written[path] = write(path, data)
        link_paths = []
        for relative, target in links:
            path = os.path.join(top, relative)
            os.symlink(target, path)
            link_paths.append((path, target))
        inner = os.path.join(top, version)
        inner_seal = os.path.join(inner, "_CodeSignature/CodeResources")
        written[inner_seal] = write(inner_seal, seal(
            inner, {p: d for p, d in written.items() if p.startswith(inner + "/")}, []))
        write(os.path.join(top, "Contents/_CodeSignature/CodeResources"), seal(top, written, link_paths))
        for folder, dirs, names in os.walk(top):
            for entry in names:
                os.utime(os.path.join(folder, entry), (when, when), follow_symlinks=False)

make(new_root, 2, [], time.time())
# The older version: older times, so that no tool takes a file for unchanged.
make(old_root, 1, old_only, 1577836800)
PY
}

# What a folder holds, one line an entry, tab-separated: kind, path, and a
# file's SHA-256 or a link's text.
manifest_of() {
    /usr/bin/python3 - "$1" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
for folder, dirs, names in os.walk(root):
    for entry in sorted(dirs + names):
        path = os.path.join(folder, entry)
        relative = os.path.relpath(path, root)
        if os.path.islink(path):
            print("l\t%s\t%s" % (relative, os.readlink(path)))
        elif os.path.isdir(path):
            print("d\t%s\t" % relative)
        else:
            with open(path, "rb") as f:
                print("f\t%s\t%s" % (relative, hashlib.sha256(f.read()).hexdigest()))
PY
}

# The VST3 folder against the new version: "whole", or what differs.
check_installed() {
    manifest_of "$VST3" | LC_ALL=C sort >"$E2E/installed.manifest"
    if cmp -s "$E2E/installed.manifest" "$E2E/new.manifest"; then
        echo whole
        return
    fi
    # By path: left over (not in the new version), missing, and changed.
    local only_installed only_new
    only_installed=$(LC_ALL=C comm -23 "$E2E/installed.manifest" "$E2E/new.manifest" | cut -f1,2 | LC_ALL=C sort -u)
    only_new=$(LC_ALL=C comm -13 "$E2E/installed.manifest" "$E2E/new.manifest" | cut -f1,2 | LC_ALL=C sort -u)
    local left missing changed missing_links
    left=$(LC_ALL=C comm -23 <(echo "$only_installed") <(echo "$only_new") | grep -c . || true)
    missing=$(LC_ALL=C comm -13 <(echo "$only_installed") <(echo "$only_new") | grep -c . || true)
    missing_links=$(LC_ALL=C comm -13 <(echo "$only_installed") <(echo "$only_new") | grep -c '^l' || true)
    changed=$(LC_ALL=C comm -12 <(echo "$only_installed") <(echo "$only_new") | grep -c . || true)
    echo "mix: $left left over, $missing missing ($missing_links links), $changed differ"
}

# --- fresh state before each run: the old version installed (copies, not
# clones), the product made anew, no receipt of an earlier run.

install_old_version() {
    rm -rf "$VST3" "$RECEIPT_HOME/Receipts" "$RUN"
    mkdir -p "$VST3" "$RUN"
    cp -a --reflink=never "$TEMPLATE_OLD/." "$VST3/" || fail "cannot install the older version"
}

fresh() {
    local placement=$1
    install_old_version
    if [ "$placement" = same ]; then
        PRODUCT=$RUN/Product
    else
        rm -rf "$VOLUME/Product"
        PRODUCT=$VOLUME/Product
    fi
    mkdir -p "$PRODUCT"
    cp -a --reflink=never "$TEMPLATE_NEW" "$PRODUCT/VST3" || fail "cannot make the product"
    # Only the disk under test: what others write to the machine's disk
    # stays out of the figures.
    sync -f "$MOUNT"
}

# --- the contenders: each takes the product's VST3 folder, the placement
# (same, cross) and the product folder.

tool_install() {
    "$1" --install-products "$2|Bench" --installationPath "$RUN/Installed" --pluginFormats vst3
}
run_stowhand() { tool_install "$STOWHAND" "$3"; }
run_before() { tool_install "$BEFORE" "$3"; }
remove_installed_bundles() {
    local names=() bundle
    for bundle in "$1"/*; do names+=("$VST3/${bundle##*/}"); done
    rm -rf "${names[@]}"
}
run_floor_rm() {
    remove_installed_bundles "$1"
    if [ "$2" = same ]; then
        "$TOOLS/floor-mover" "$1" "$VST3"
    else
        "$TOOLS/copy-floor" "$1" "$VST3"
    fi
}
run_rsync() { rsync -a --delete --remove-source-files "$1/" "$VST3/"; }
run_cp_rm() {
    remove_installed_bundles "$1"
    cp -a "$1/." "$VST3/" && rm -rf "$1"
}
declare -A COMMAND=([stowhand]=run_stowhand [before]=run_before [floor+rm]=run_floor_rm
                    [rsync]=run_rsync [cp+rm]=run_cp_rm)

# --- measuring

# "WALL CPU STATUS": milliseconds (CPU = user + system, children included)
# and the exit status; the command's output goes to $E2E/last.out.
time_run() {
    local TIMEFORMAT='%R %U %S' timing status=0
    timing=$({ time "$@" >"$E2E/last.out" 2>&1; } 2>&1) || status=$?
    echo "$timing" | tail -1 | awk -v status="$status" '{ printf "%d %d %d\n", $1 * 1000, ($2 + $3) * 1000, status }'
}

declare -A WALL CPU RESULT CALLS FIXED
record() {
    local key=$1 wall cpu status result
    read -r wall cpu status <<<"$2"
    result=$3
    [ "$status" = 0 ] || result="exit $status; $result"
    WALL[$key]+="$wall "
    CPU[$key]+="$cpu "
    # The column shows each different result once.
    case "|${RESULT[$key]:-}|" in *"|$result|"*) ;; *) RESULT[$key]+="${RESULT[$key]:+|}$result" ;; esac
}

median_of() {
    echo $1 | tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

rotated() {
    local round=$1 i
    shift
    for ((i = 0; i < $#; i++)); do
        local index=$(((i + round) % $# + 1))
        echo "${!index}"
    done
}

# System calls per installed file of one run (strace -c -f; a shell
# function runs in a bash that has its definition, and whose own start is
# counted too: a few hundred calls).
count_calls() {
    local key=$1 name=$2 placement=$3 summary=$E2E/strace-$1.txt
    fresh "$placement"
    local -a command=("$STOWHAND" --install-products "$PRODUCT|Bench" --installationPath "$RUN/Installed" --pluginFormats vst3)
    case $name in
        stowhand) ;;
        before) command[0]=$BEFORE ;;
        *) command=(bash -c "$(declare -f tool_install remove_installed_bundles "${COMMAND[$name]}"); VST3='$VST3' TOOLS='$TOOLS' ${COMMAND[$name]} \"\$@\"" \
                   bench "$PRODUCT/VST3" "$placement" "$PRODUCT") ;;
    esac
    strace -c -f -o "$summary" "${command[@]}" >/dev/null 2>&1
    CALLS[$key]=$(awk -v files="$NEW_FILES" '$NF == "total" { printf "%.2f", $4 / files }' "$summary")
}

# The journal's and the receipt's calls in one install (strace -y names
# each descriptor's file, -T the time in each call): fsync, writes, renames
# on the receipt folder.
fixed_cost() {
    local binary=$1 placement=$2 trace=$E2E/trace.txt
    fresh "$placement"
    strace -f -y -T -o "$trace" -e trace=fsync,fdatasync,syncfs,write,pwrite64,rename,renameat,renameat2 \
        "$binary" --install-products "$PRODUCT|Bench" --installationPath "$RUN/Installed" --pluginFormats vst3 >/dev/null 2>&1
    awk -v home="$RECEIPT_HOME" '
        {
            line = $0
            sub(/^[0-9]+ +/, "", line)
            open = index(line, "(")
            name = substr(line, 1, open - 1)
            rest = substr(line, open + 1)
            at = index(rest, home)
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

report() {
    local fs=$1 placement=$2 floor_wall floor_cpu name key w c
    floor_wall=$(median_of "${WALL[$fs.$placement.floor+rm]}")
    floor_cpu=$(median_of "${CPU[$fs.$placement.floor+rm]}")
    printf '  %-10s %8s %7s %8s %7s %10s   %s\n' "" "wall ms" "ratio" "CPU ms" "ratio" "calls/file" "installed bundles"
    for name in "${CONTENDERS[@]}"; do
        key=$fs.$placement.$name
        w=$(median_of "${WALL[$key]}"); c=$(median_of "${CPU[$key]}")
        printf '  %-10s %8d %6.2fx %8d %6.2fx %10s   %s   (wall: %s)\n' "$name" "$w" \
            "$(awk -v a="$w" -v b="$floor_wall" 'BEGIN { print a / (b ? b : 1) }')" "$c" \
            "$(awk -v a="$c" -v b="$floor_cpu" 'BEGIN { print a / (b ? b : 1) }')" \
            "${CALLS[$key]:-?}" "${RESULT[$key]}" "${WALL[$key]% }"
    done
    if [ -x "$BEFORE" ]; then
        echo "  stowhand to before: $(awk -v a="$(median_of "${WALL[$fs.$placement.stowhand]}")" \
            -v b="$(median_of "${WALL[$fs.$placement.before]}")" 'BEGIN { printf "%.3fx wall", a / b }')"
        echo "  journal and receipt, fixed cost: stowhand ${FIXED[$fs.$placement.stowhand]};" \
            "before ${FIXED[$fs.$placement.before]}"
    else
        echo "  journal and receipt, fixed cost: stowhand ${FIXED[$fs.$placement.stowhand]}"
    fi
}

bench_filesystem() {
    local fs=$1 why round name placement key
    if ! why=$(mount_disk "$fs"); then
        echo "$fs: skipped: $(echo "$why" | tail -1)"
        return
    fi
    make_templates || fail "cannot make the bundles"
    manifest_of "$TEMPLATE_NEW" | LC_ALL=C sort >"$E2E/new.manifest"
    NEW_FILES=$(grep -c '^f' "$E2E/new.manifest")
    echo "$fs: $BUNDLES bundles, $NEW_FILES files and $(grep -c '^l' "$E2E/new.manifest") links," \
        "$(du -sm "$TEMPLATE_NEW" | cut -f1) MiB, over an older version with $(find "$TEMPLATE_OLD" -type f | wc -l) files"
    for ((round = 1; round <= ROUNDS; round++)); do
        for name in $(rotated "$round" "${CONTENDERS[@]}"); do
            for placement in same cross; do
                key=$fs.$placement.$name
                fresh "$placement"
                record "$key" "$(time_run ${COMMAND[$name]} "$PRODUCT/VST3" "$placement" "$PRODUCT")" \
                    "$(check_installed)"
            done
        done
        echo "  round $round done"
    done
    for placement in same cross; do
        for name in "${CONTENDERS[@]}"; do
            count_calls "$fs.$placement.$name" "$name" "$placement"
        done
        FIXED[$fs.$placement.stowhand]=$(fixed_cost "$STOWHAND" "$placement")
        [ ! -x "$BEFORE" ] || FIXED[$fs.$placement.before]=$(fixed_cost "$BEFORE" "$placement")
    done
    rm -rf "$VST3" "$WORK" "$VOLUME/Product"
    unmount_disk
    echo
    echo "$fs, same volume (medians of $ROUNDS rounds, ratios to floor+rm; calls per file of $NEW_FILES):"
    report "$fs" same
    echo "$fs, across volumes, tmpfs to $fs (the same):"
    report "$fs" cross
    echo
}

bench_bundles() {
    make_loop_nodes
    mkdir -p "$VOLUME"
    mount -t tmpfs -o "size=$((BLOB_MIB * 2 + 256))m" tmpfs "$VOLUME"
    local fs
    for fs in $FILESYSTEMS; do
        bench_filesystem "$fs"
    done
    umount "$VOLUME"
    pass
}
