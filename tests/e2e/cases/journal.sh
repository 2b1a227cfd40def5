# The journal: an install cut off at any moment (kill -9) and run again with
# the same command loses nothing. The cut is made deterministic by strace's
# fault injection: SIGKILL on entering the N-th rename of the run, N taken
# from a trace of an uncut install of the same product.

PRODUCT=/Users/Shared/Downloads/Alpha
TEMPLATE=/var/tmp/e2e/template
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Volumes/Content/Alpha Keys"
IMAGES="/Users/Shared/NI Resources/image/Quillmoor/Alpha Keys"
VST3=/Library/Audio/Plug-Ins/VST3
RECEIPTS="/Library/Application Support/Stowhand/Receipts"
INSTALL_ARGUMENTS=(--install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL"
                   --blobPath "$CONTENT")

# 300 NKS presets, 300 documents, 300 samples for the content volume, a
# plug-in bundle and artwork.
make_journal_product() {
    local names=() index
    for index in {001..300}; do
        names+=("NKS_Resources/NKS/Factory/preset-$index.nksf" "Documentation/page-$index.txt"
                "Samples/sample-$index.blob")
    done
    make_files "$TEMPLATE" "${names[@]}" "NKS_Resources/image/artwork.png" \
        "VST3/Alpha Keys.vst3/Contents/Info.plist" "VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys" \
        "License.txt"
}

reset_install() {
    rm -rf "$PRODUCT" "$INSTALL" "$CONTENT" "$IMAGES" "$VST3/Alpha Keys.vst3" "$RECEIPTS"
    mkdir -p "${PRODUCT%/*}"
    cp -a "$TEMPLATE" "$PRODUCT"
}

# Runs the install; with a number N, killed on entering its N-th rename.
run_install() {
    local cut=${1:-}
    STATUS=0
    if [ -z "$cut" ]; then
        "$STOWHAND" "${INSTALL_ARGUMENTS[@]}" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    else
        strace -o /dev/null -e trace=renameat,renameat2 \
            -e inject=renameat,renameat2:signal=KILL:when="$cut" \
            "$STOWHAND" "${INSTALL_ARGUMENTS[@]}" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    fi
}

# Every file of the product is installed at its place, or (with "either")
# still in the product folder (with "returned": every one of them there);
# no file is lost or changed.
expect_nothing_lost() {
    /usr/bin/python3 - "$1" "$TEMPLATE" "$PRODUCT" "$INSTALL" "$CONTENT" "$IMAGES" "$VST3" <<'PY' ||
import os, sys
mode, template, product, install, content, images, vst3 = sys.argv[1:]
def destination(relative):
    if relative.startswith("NKS_Resources/NKS/"):
        return os.path.join(install, "NKS", relative[len("NKS_Resources/NKS/"):])
    if relative.startswith("NKS_Resources/image/"):
        return os.path.join(images, relative[len("NKS_Resources/image/"):])
    if relative.startswith("VST3/"):
        return os.path.join(vst3, relative[len("VST3/"):])
    if relative.endswith(".blob"):
        return os.path.join(content, relative)
    return os.path.join(install, relative)
def holds(path, data):
    return os.path.isfile(path) and not os.path.islink(path) and open(path, "rb").read() == data
lost, left, placed = [], [], []
for folder, _, files in os.walk(template):
    for name in files:
        relative = os.path.relpath(os.path.join(folder, name), template)
        data = open(os.path.join(template, relative), "rb").read()
        if holds(destination(relative), data):
            placed.append(relative)
            continue
        if holds(os.path.join(product, relative), data):
            left.append(relative)
        else:
            lost.append(relative)
if lost:
    sys.exit("%d files lost, e.g. %s" % (len(lost), lost[:3]))
if mode == "installed" and left:
    sys.exit("%d files not installed, e.g. %s" % (len(left), left[:3]))
if mode == "returned" and placed:
    sys.exit("%d files still installed, e.g. %s" % (len(placed), placed[:3]))
PY
        fail "$2"
    pass
}

# The N-th rename (1-based) whose destination folder matches the extended
# regular expression $1, in the trace of an uncut install; $2 is N.
rename_number() {
    grep -nE "^renameat2?\([0-9]+<[^>]*>, \"[^\"]*\", [0-9]+<$1>" "$E2E/trace" |
        sed -n "${2}p" | cut -d: -f1
}

# Killed while the NKS presets move, while the samples are copied to the
# other volume, while the rest moves, and at the first and last renames;
# then run again (the retry itself cut off in its recovery in one row):
# nothing is lost after any run, and the run that succeeds has installed
# every file and leaves no journal.
case_install_cut_off_and_run_again_loses_nothing() {
    make_journal_product
    mount_tmpfs /Volumes/Content 64m
    reset_install
    strace -y -o "$E2E/trace" -e trace=renameat,renameat2 "$STOWHAND" "${INSTALL_ARGUMENTS[@]}" \
        >"$E2E/stdout" 2>"$E2E/stderr"
    expect_nothing_lost installed "the uncut install"
    local journal_start nks content rest last
    journal_start=$(rename_number "$RECEIPTS" 1)
    nks=$(rename_number "$INSTALL/NKS/Factory" 150)
    content=$(rename_number "$CONTENT/Samples" 150)
    rest=$(rename_number "$INSTALL/Documentation" 150)
    last=$(grep -c '^renameat' "$E2E/trace")
    [ -n "$journal_start" ] && [ -n "$nks" ] && [ -n "$content" ] && [ -n "$rest" ] ||
        fail "trace without the expected renames: $(head -c 600 "$E2E/trace")"
    pass

    # moment, first cut, retry cut (- for none), exit status of the retry
    # that is not cut (0, or 1 when the first run had already removed the
    # product folder).
    local moment first retry expected round
    while read -r moment first retry expected; do
        reset_install
        round="cut during $moment at rename ${!first}"
        run_install "${!first}"
        [ "$STATUS" = 137 ] || fail "$round: exit status $STATUS, expected 137 (killed)"
        pass
        expect_nothing_lost either "$round"
        if [ "$retry" != - ]; then
            run_install "$retry"
            [ "$STATUS" = 137 ] || fail "$round, retry cut at rename $retry: exit status $STATUS"
            expect_nothing_lost either "$round, retry cut at rename $retry"
        fi
        run_install
        expect_exit "$expected"
        if [ "$expected" = 0 ]; then
            expect_nothing_lost installed "$round, then run again"
            expect_absent "$PRODUCT"
            [ -z "$(find "$RECEIPTS" -name '*.journal')" ] || fail "$round: a journal stays"
            [ -n "$(find "$RECEIPTS" -name '*.json')" ] || fail "$round: no receipt"
        else
            expect_nothing_lost installed "$round, then run again (failing)"
        fi
        pass
    done <<'TABLE'
the-journal's-start journal_start - 0
the-NKS-moves nks - 0
the-content-copy content - 0
the-rest rest - 0
the-recovery-of-a-retry rest 200 0
the-receipt last - 0
TABLE
    umount /Volumes/Content
}

# The retry's recovery says what it brought back; an install that was never
# cut off prints what it always printed and leaves no journal.
case_recovery_is_reported_and_an_uncut_install_is_unchanged() {
    make_journal_product
    mount_tmpfs /Volumes/Content 64m
    reset_install
    run_install
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Installation of zips finished with code 0
OUT
    expect_stderr </dev/null
    [ -z "$(find "$RECEIPTS" -name '*.journal')" ] || fail "an uncut install leaves a journal"
    pass

    reset_install
    # Killed on entering its 103rd rename: the journal's, the artwork's and
    # those of 100 presets are done.
    run_install 103
    run_install
    expect_exit 0
    expect_stderr <<ERR
recovered 100 files of an interrupted install of 'Alpha Keys' into '$PRODUCT'
ERR
    expect_nothing_lost installed "the retry"
    umount /Volumes/Content
}

# A journal of another product, or of this product at another installation
# path, is neither recovered nor touched; a journal someone else could have
# written is not trusted.
case_other_journals_are_left_alone() {
    make_journal_product
    mount_tmpfs /Volumes/Content 64m
    reset_install
    local other="/Library/Application Support/Quillmoor/Elsewhere"
    INSTALL_ARGUMENTS=(--install-products "$PRODUCT|Alpha Keys" --installationPath "$other"
                       --blobPath "$CONTENT")
    run_install 102
    local placed_elsewhere
    placed_elsewhere=$(find "$other" | sort)
    INSTALL_ARGUMENTS=(--install-products "$PRODUCT|Beta Keys" --installationPath "$INSTALL"
                       --blobPath "$CONTENT")
    run_install 102
    local journals
    journals=$(cd "$RECEIPTS" && sha256sum -- *.journal)
    [ "$(echo "$journals" | wc -l)" = 2 ] || fail "expected two journals: $journals"
    pass

    rm -rf "$PRODUCT" && cp -a "$TEMPLATE" "$PRODUCT"
    INSTALL_ARGUMENTS=(--install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL"
                       --blobPath "$CONTENT")
    run_install
    expect_exit 0
    expect_stderr </dev/null
    [ "$(cd "$RECEIPTS" && sha256sum -- *.journal)" = "$journals" ] ||
        fail "the other journals changed"
    pass
    # The other runs' presets are where they left them.
    [ "$(find "$other" | sort)" = "$placed_elsewhere" ] || fail "the other install path changed"
    pass

    # A journal that is not root's ends the command before any change and
    # is never replaced (no journal, no change).
    rm -rf "$PRODUCT" && cp -a "$TEMPLATE" "$PRODUCT"
    run_install 102
    local name sum
    name=$(cd "$RECEIPTS" && ls -t -- *.journal | head -1)
    chown daemon "$RECEIPTS/$name"
    sum=$(sha256sum <"$RECEIPTS/$name")
    run_install
    expect_exit 1
    expect_stderr <<ERR
Cannot read journal '$RECEIPTS/$name': it is not root's
ERR
    [ "$(sha256sum <"$RECEIPTS/$name")" = "$sum" ] || fail "the journal was replaced"
    pass
    umount /Volumes/Content
}

# A journal names what may move, never where to: only files of plans bound
# for the installation path go back, and only to plain places below the
# product folder; a journal with a path that climbs out is not trusted.
case_a_journal_cannot_move_anything_elsewhere() {
    make_journal_product
    mount_tmpfs /Volumes/Content 64m
    local name journal header
    name=$(printf 'Alpha Keys\n%s' "$INSTALL" | sha256sum | cut -d' ' -f1).journal
    journal=$RECEIPTS/$name
    header="stowhand-journal 1
product Alpha%20Keys
installation-path ${INSTALL// /%20}
product-folder $PRODUCT
started 2026-12-17T00:00:00Z"
    printf 'secret' >/var/tmp/e2e/secret.txt
    local plan expected_line
    while IFS='|' read -r plan expected_line; do
        reset_install
        mkdir -p "$RECEIPTS"
        printf '%s\n%b\n' "$header" "$plan" >"$journal"
        run_install
        if [ -n "$expected_line" ]; then
            # Never replaced: the command ends before its first change.
            expect_exit 1
            expect_stderr <<<"Cannot read journal '$journal': $expected_line"
            [ "$(cat "$journal")" = "$(printf '%s\n%b' "$header" "$plan")" ] || fail "the journal changed"
        else
            expect_exit 0
            expect_stderr </dev/null
            expect_nothing_lost installed "journal with: $plan"
        fi
        expect_file /var/tmp/e2e/secret.txt secret
        [ -z "$(find "$INSTALL" /var/tmp -name secret.txt ! -path /var/tmp/e2e/secret.txt)" ] ||
            fail "the secret moved for: $plan"
        pass
    done <<'TABLE'
plan  /var/tmp/e2e\nfile secret.txt\nend 1|
plan .. /var/tmp/e2e\nfile secret.txt\nend 1|not a journal: line 8: the plan's source is not a plain relative path
plan  /Library/Application%20Support/Quillmoor/Alpha%20Keys/../../../../var/tmp/e2e\nfile secret.txt\nend 1|
plan  /Library/Application%20Support/Quillmoor/Alpha%20Keys\nfile ../../../../../var/tmp/e2e/secret.txt\nend 1|not a journal: line 7: a file's path is not a plain relative path
plan ../../var/tmp /Library/Application%20Support/Quillmoor/Alpha%20Keys\nfile License.txt\nend 1|not a journal: line 8: the plan's source is not a plain relative path
TABLE
    umount /Volumes/Content
}

# A power cut, simulated: the product and the installation path lie on an
# ext4 file system in an image (loop device, committing its own journal every
# second); the install is killed mid-way, and the image file is copied at
# once, without a sync: the copy holds only what the file system had written
# to its device, as a disk does when the power goes. Mounted in place of the
# original (the file system replays its journal), the copy is installed
# again: nothing is lost. Each file's status call is slowed down (3 ms) so
# that the file system's own commits catch some moves before the cut.
case_power_cut_simulated_loses_nothing() {
    local i
    [ -e /dev/loop-control ] || mknod /dev/loop-control c 10 237
    for ((i = 0; i < 64; i++)); do [ -e "/dev/loop$i" ] || mknod "/dev/loop$i" b 7 "$i"; done
    local image=/var/tmp/disk.img snapshot=/var/tmp/cut.img disk=/Disk
    local store="/Library/Application Support/Stowhand"
    truncate -s 128M "$image"
    mkfs.ext4 -q -F "$image"
    mkdir -p "$disk" "$store"
    local PRODUCT=$disk/Product INSTALL=$disk/Installed
    INSTALL_ARGUMENTS=(--install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL"
                       --pluginFormats "")
    local names=() index
    for index in {001..300}; do
        names+=("NKS_Resources/NKS/Factory/preset-$index.nksf" "Documentation/page-$index.txt")
    done
    make_files "$TEMPLATE" "${names[@]}" "License.txt"

    local cut kept
    for cut in 150 450; do
        mount -o loop,commit=1 "$image" "$disk" || fail "cannot mount the disk image"
        rm -rf "$PRODUCT" "$INSTALL" "$disk/receipts"
        mkdir -p "$disk/receipts"
        mount --bind "$disk/receipts" "$store"
        cp -a "$TEMPLATE" "$PRODUCT"
        sync
        STATUS=0
        strace -o /dev/null -e trace=renameat,renameat2,newfstatat,fstatat64 \
            -e inject=newfstatat,fstatat64:delay_enter=3000 \
            -e inject=renameat,renameat2:signal=KILL:when="$cut" \
            "$STOWHAND" "${INSTALL_ARGUMENTS[@]}" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
        [ "$STATUS" = 137 ] || fail "cut at rename $cut: exit status $STATUS, expected 137"
        # The power goes: only what reached the device is in the copy.
        cp --sparse=always "$image" "$snapshot"
        umount "$store"
        umount "$disk"
        mount -o loop "$snapshot" "$disk" || fail "the disk after the cut does not mount"
        mount --bind "$disk/receipts" "$store"
        kept=$(find "$INSTALL" -type f 2>/dev/null | wc -l)
        expect_nothing_lost either "power cut at rename $cut"
        run_install
        expect_exit 0
        expect_nothing_lost installed "power cut at rename $cut, then run again"
        echo "power cut at rename $cut: $kept files had reached the installation path on disk"
        umount "$store"
        umount "$disk"
    done
}

# A journal belongs to the caller whose run wrote it: after bob's install is
# cut off, alice's install of the same product (her own product folder) must
# not "recover" his files into her folder; it ends before any change, exit
# 1, and his retry then installs everything.
case_another_users_journal_is_not_recovered_into_her_folder() {
    add_local_users
    make_journal_product
    mount_tmpfs /Volumes/Content 64m
    reset_install
    chown -R bob:staff "$PRODUCT"
    local hers=/Users/Shared/Downloads/Hers journal installed
    rm -rf "$hers" && cp -a "$TEMPLATE" "$hers" && chown -R alice:staff "$hers"
    SUDO_USER=bob run_install 102
    [ "$STATUS" = 137 ] || fail "bob's install was not cut: exit status $STATUS"
    journal=$(cd "$RECEIPTS" && ls -- *.journal)
    installed=$(find "$INSTALL" "$PRODUCT" | sort | sha256sum)
    SUDO_USER=alice "$STOWHAND" --install-products "$hers|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    [ "$STATUS" = 1 ] || fail "her run: exit status $STATUS, expected 1"
    expect_stderr <<ERR
Journal '$RECEIPTS/$journal' belongs to an unfinished install of user 502: only that user's run may go on with it
ERR
    [ "$(find "$INSTALL" "$PRODUCT" | sort | sha256sum)" = "$installed" ] || fail "his files moved"
    [ "$(find "$hers" -type f | wc -l)" = "$(find "$TEMPLATE" -type f | wc -l)" ] || fail "her folder changed"
    pass
    STATUS=0
    SUDO_USER=bob run_install
    expect_exit 0
    expect_nothing_lost installed "his retry"
    [ -z "$(find "$RECEIPTS" -name '*.journal')" ] || fail "a journal stays"
    pass
    umount /Volumes/Content
}

# The administrator's way out of a user's unfinished install: uninstalling
# the product puts every file its journal names back into his product
# folder, as his, and clears the journal; his retry then installs it all.
case_uninstall_puts_back_a_pending_journals_files() {
    add_local_users
    make_journal_product
    mount_tmpfs /Volumes/Content 64m
    reset_install
    chown -R bob:staff "$PRODUCT"
    SUDO_USER=bob run_install 102
    [ "$STATUS" = 137 ] || fail "bob's install was not cut: exit status $STATUS"
    local journal
    journal=$(cd "$RECEIPTS" && ls -- *.journal)

    "$STOWHAND" --uninstall-product "Alpha Keys" --dry-run >"$E2E/stdout" 2>"$E2E/stderr" || fail "dry run failed"
    grep -qF "dry-run: put back " "$E2E/stdout" || fail "the dry run does not say what it would put back: $(cat "$E2E/stdout")"
    [ -f "$RECEIPTS/$journal" ] || fail "the dry run removed the journal"

    STATUS=0
    "$STOWHAND" --uninstall-product "Alpha Keys" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    expect_exit 0
    grep -qE "^put back [0-9]+ files of an unfinished install of 'Alpha Keys' into '$PRODUCT'$" "$E2E/stderr" ||
        fail "no put-back line: $(cat "$E2E/stderr")"
    expect_nothing_lost returned "after the uninstall"
    [ ! -e "$RECEIPTS/$journal" ] || fail "the journal stays"
    [ -z "$(find "$PRODUCT" ! -user bob)" ] || fail "files put back are not bob's: $(find "$PRODUCT" ! -user bob | head -3)"

    SUDO_USER=bob run_install
    expect_exit 0
    expect_nothing_lost installed "his retry"
    umount /Volumes/Content
}
