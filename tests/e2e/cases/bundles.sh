# Plug-in bundles and links: the sample's sealed bundles arrive whole, every
# link arrives as the same link, a product's links are never followed by a
# later run, a link leading out of its bundle is refused, and a copy to
# another volume keeps the file's metadata.

SAMPLE="/opt/stowhand/tests/samples/Alpha Keys"
PRODUCTS=/var/tmp/products
SERVICE_CENTER="/Library/Application Support/Native Instruments/Service Center"
VST3=/Library/Audio/Plug-Ins/VST3
COMPONENTS=/Library/Audio/Plug-Ins/Components
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Users/Shared/Quillmoor/Alpha Keys Content"
BUNDLES=("$VST3/Alpha Keys.vst3" "$COMPONENTS/Alpha Keys.component")

# The sample product "Alpha Keys" (samples/fixtures) unpacked at $1; the
# service-center file, which goes by one rename, is left out when $2 says
# the product lies on another volume.
unpack_sample() {
    mkdir -p "${1%/*}" "$SERVICE_CENTER"
    cp -a "$SAMPLE" "$1"
    [ "${2:-}" != other-volume ] || rm "$1/NKS_Resources/Alpha Keys.xml"
}

install_sample() {
    run_tool --install-products "$1|Alpha Keys" --installationPath "$INSTALL" --blobPath "$CONTENT"
}

# Removes what an install placed, and the volumes a row mounted.
clean_destinations() {
    rm -rf "$VST3" "$COMPONENTS" "/Library/Audio/Plug-Ins/VST" "$INSTALL" "$CONTENT" \
        "/Library/Application Support/Avid" "/Users/Shared/NI Resources" \
        /Library/Preferences/com.quillmoor.* "$PRODUCTS"
    local point
    for point in /Volumes/Download "/Library/Application Support/Quillmoor" /Users/Shared/Quillmoor; do
        ! mountpoint -q "$point" || umount "$point"
    done
}

# Every extended attribute of $1 with its value, one line each.
attributes_of() {
    getfattr -d -m - -e hex --absolute-names "$1" | sed 1d
}

# Modification time (seconds.nanoseconds) of $1, a link not followed.
modified() {
    stat -c %.9Y "$1"
}

# Fresh, on one volume and across volumes (the product on another one, or
# the installation and content folders on another one): every sealed
# bundle arrives whole, links and all, with its files' times and its empty
# folders (a framework's empty Headers; no seal lists folders).
case_sealed_bundles_arrive_whole() {
    local where product
    while read -r where; do
        clean_destinations
        product=$PRODUCTS/Alpha
        case $where in
            one-volume) unpack_sample "$product" ;;
            product-elsewhere)
                mount_tmpfs /Volumes/Download
                product=/Volumes/Download/Alpha
                unpack_sample "$product" other-volume
                ;;
            installation-elsewhere)
                mount_tmpfs "/Library/Application Support/Quillmoor"
                mount_tmpfs /Users/Shared/Quillmoor
                unpack_sample "$product"
                ;;
        esac
        local headers="Alpha Keys.vst3/Contents/Frameworks/Engine.framework/Versions/A/Headers"
        mkdir "$product/VST3/$headers"
        local binary_time
        binary_time=$(modified "$product/VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys")
        install_sample "$product"
        expect_exit 0
        expect_stderr </dev/null
        for bundle in "${BUNDLES[@]}"; do
            expect_sealed "$bundle"
        done
        expect_link "$VST3/Alpha Keys.vst3/Contents/Frameworks/Engine.framework/Versions/Current" A
        expect_empty_dir "$VST3/$headers"
        [ "$(modified "$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys")" = "$binary_time" ] ||
            fail "$where: the binary's modification time was not kept"
        pass
        expect_file "$INSTALL/Readme.txt"
        expect_absent "$product"
    done <<'TABLE'
one-volume
product-elsewhere
installation-elsewhere
TABLE
}

# Links of every kind (to a file, to a folder, dangling, relative,
# absolute) arrive as the same links at the same places, by rename on one
# volume and made again on another; none is followed and none stays behind
# to go with the product folder.
case_links_of_every_kind_arrive() {
    local volume product
    mkdir -p /var/tmp/elsewhere && echo kept >/var/tmp/elsewhere/kept.txt
    protect /var/tmp/elsewhere /etc/hosts
    for volume in same other; do
        clean_destinations
        product=$PRODUCTS/Alpha
        if [ "$volume" = other ]; then
            mount_tmpfs /Volumes/Download
            product=/Volumes/Download/Alpha
        fi
        unpack_sample "$product" "${volume/other/other-volume}"
        ln -s Documentation "$product/Docs"
        ln -s "Documentation/Alpha Keys Manual.txt" "$product/Manual.txt"
        ln -s Documentation/missing "$product/Gone"
        ln -s /var/tmp/elsewhere "$product/Elsewhere"
        ln -s /etc/hosts "$product/Hosts"
        ln -s ../Info.plist "$product/VST3/Alpha Keys.vst3/Contents/Resources/Info"
        ln -s Grand "$product/Samples/Piano.blob"
        install_sample "$product"
        expect_exit 0
        expect_stderr </dev/null
        expect_link "$INSTALL/Docs" Documentation
        expect_link "$INSTALL/Manual.txt" "Documentation/Alpha Keys Manual.txt"
        expect_link "$INSTALL/Gone" Documentation/missing
        expect_link "$INSTALL/Elsewhere" /var/tmp/elsewhere
        expect_link "$INSTALL/Hosts" /etc/hosts
        expect_link "$VST3/Alpha Keys.vst3/Contents/Resources/Info" ../Info.plist
        expect_link "$VST3/Alpha Keys.vst3/Contents/Frameworks/Engine.framework/Resources" \
            Versions/Current/Resources
        # A link named as content goes with the content, as a file would.
        expect_link "$CONTENT/Samples/Piano.blob" Grand
        expect_absent "$product"
        expect_protected "$volume volume"
    done
}

# A product's link (made by root inside the user's product folder: it
# counts as hers there) lands in root's installation folder as hers, so
# that no later install, delete, verify or uninstall follows it into root's
# folder.
case_product_links_are_never_followed_later() {
    add_local_users
    local product=/Users/alice/Downloads/Alpha
    unpack_sample "$product"
    chown -R alice:staff /Users/alice/Downloads
    ln -s /var/victim "$product/Presets"
    mkdir -p /var/victim && echo secret >/var/victim/old.blob
    protect /var/victim
    SUDO_USER=alice install_sample "$product"
    expect_exit 0
    expect_link "$INSTALL/Presets" /var/victim
    [ "$(stat -c %U "$INSTALL/Presets")" = alice ] || fail "the placed link is $(stat -c %U "$INSTALL/Presets")'s"
    pass

    # A later install whose installation path runs through her link.
    make_files "$PRODUCTS/Beta" "Beta.txt"
    SUDO_USER=alice run_tool --install-products "$PRODUCTS/Beta|Beta" --installationPath "$INSTALL/Presets/Beta"
    expect_link_refused "$INSTALL/Presets"
    expect_protected "a later install"

    # A later delete of a whitelisted path through it.
    SUDO_USER=alice run_tool --delete "$INSTALL/Presets/old.blob"
    expect_protected "a later delete"

    # Verifying and uninstalling treat it as the link it is.
    run_tool --verify-product "Alpha Keys"
    expect_exit 0
    expect_protected "a later verify"
    run_tool --uninstall-product "Alpha Keys"
    expect_exit 0
    expect_absent "$INSTALL/Presets"
    expect_protected "a later uninstall"
}

# A bundle with a link that is absolute or leads out of it is refused, by
# name, before anything changes: the product, the old installation and the
# plug-in folders stay as they were.
case_links_leaving_a_bundle_are_refused() {
    local link text bundle before
    while IFS='|' read -r link text; do
        clean_destinations
        unpack_sample "$PRODUCTS/Alpha"
        make_files "$INSTALL" "Old.txt"
        ln -s "$text" "$PRODUCTS/Alpha/$link"
        bundle=$(cut -d/ -f1-2 <<<"$link")
        before=$(tree_of "$PRODUCTS/Alpha")
        install_sample "$PRODUCTS/Alpha"
        expect_exit 1
        expect_stdout <<<"--install-products..."
        expect_stderr <<<"refusing to install plug-in bundle '$PRODUCTS/Alpha/$bundle': its symbolic link '$PRODUCTS/Alpha/$link' -> '$text' leads out of it"
        [ "$(tree_of "$PRODUCTS/Alpha")" = "$before" ] || fail "the product changed ($link)"
        pass
        expect_tree "$INSTALL" <<<"f Old.txt"
        expect_absent "$VST3"
        expect_absent "$COMPONENTS"
        expect_absent "$SERVICE_CENTER/Alpha Keys.xml"
    done <<'TABLE'
VST3/Alpha Keys.vst3/Contents/Resources/Shared|/Users/Shared/Quillmoor
VST3/Alpha Keys.vst3/Contents/Resources/License|../../../Readme.txt
AU/Alpha Keys.component/Contents/Frameworks/Engine.framework/Helper|Versions/Current/../../../../../../Readme.txt
AU/Alpha Keys.component/Contents/MacOS/Alpha Keys Helper|../../..
VST3/Evil.vst3|/Users/Shared/Evil.vst3
VST3/Up.vst3|../AU/Alpha Keys.component
TABLE
}

# A copy to another volume keeps what a rename keeps: the extended
# attributes (user.* here standing in for signatures, resource forks and
# Finder info), the modification time and the mode, in a bundle and in the
# content folder alike.
case_copies_keep_extended_attributes_across_volumes() {
    mount_tmpfs /Volumes/Download
    : >/Volumes/Download/probe
    setfattr -n user.probe -v 1 /Volumes/Download/probe 2>/dev/null ||
        skip_case "this kernel's tmpfs keeps no user.* extended attributes (Linux 6.6 and later do)"
    : >/Library/probe
    setfattr -n user.probe -v 1 /Library/probe 2>/dev/null ||
        skip_case "the sandbox's root volume keeps no user.* extended attributes"
    local product=/Volumes/Download/Alpha
    unpack_sample "$product" other-volume
    local binary="VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys"
    local blob="Samples/Grand/Grand C3.blob"
    setfattr -n user.com.apple.cs.CodeSignature -v 0x00fade0cc0ffee00 "$product/$binary"
    setfattr -n user.com.apple.FinderInfo -v "Finder info" "$product/$binary"
    setfattr -n user.com.apple.quarantine -v "0083;5f000000;Browser;" "$product/$blob"
    chmod 0750 "$product/$binary"
    touch -d '2001-02-03 04:05:06.789' "$product/$blob"
    local before
    before=$(attributes_of "$product/$binary")
    install_sample "$product"
    expect_exit 0
    expect_stderr </dev/null
    [ "$(attributes_of "$VST3/${binary#VST3/}")" = "$before" ] ||
        fail "the bundle's binary has attributes '$(attributes_of "$VST3/${binary#VST3/}")', not '$before'"
    pass
    [ "$(getfattr --only-values -n user.com.apple.quarantine "$CONTENT/$blob")" = "0083;5f000000;Browser;" ] ||
        fail "the content file lost its quarantine attribute"
    pass
    [ "$(stat -c %a "$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys")" = 750 ] || fail "mode not kept"
    pass
    [ "$(date -u -d "@$(modified "$CONTENT/$blob")" '+%F %T.%N')" = "2001-02-03 04:05:06.789000000" ] ||
        fail "the content file's time is $(date -u -d "@$(modified "$CONTENT/$blob")")"
    pass
    expect_sealed "$VST3/Alpha Keys.vst3"
}

# A volume that shows few blocks for a file and whose SEEK_DATA finds no
# data (a compressed file on APFS, stood in for by tests/e2e/oddfs.c): the
# file is copied whole, never as holes, and the room check counts it by its
# length, so a content volume too small for it ends the install first.
case_compressed_file_stand_in_is_copied_whole() {
    local backing=/var/tmp/odd-backing odd=/Volumes/Odd
    unpack_sample "$backing/Alpha" other-volume
    head -c 4194304 /dev/urandom >"$backing/Alpha/Samples/Grand/Grand C5.blob"
    cp "$backing/Alpha/Samples/Grand/Grand C5.blob" /var/tmp/c5.blob
    mount_oddfs "$backing" "$odd" few-blocks ||
        skip_case "the odd volume was not built (no libfuse3 development files)"
    [ "$(stat -c %b "$odd/Alpha/Samples/Grand/Grand C5.blob")" = 1 ] || fail "the odd volume shows all blocks"
    pass

    # Too small for its length, though not for its blocks.
    mount_tmpfs "$CONTENT" 3m
    install_sample "$odd/Alpha"
    expect_exit 1
    grep -q "^not enough space on the volume of '$CONTENT' for 'Alpha Keys': " "$E2E/stderr" ||
        fail "no shortage reported: $(cat "$E2E/stderr")"
    pass
    expect_file "$odd/Alpha/Samples/Grand/Grand C5.blob"
    expect_absent "$VST3"
    umount "$CONTENT"

    install_sample "$odd/Alpha"
    expect_exit 0
    expect_stderr </dev/null
    cmp /var/tmp/c5.blob "$CONTENT/Samples/Grand/Grand C5.blob" ||
        fail "the copy differs from the compressed file's data"
    pass
    expect_sealed "$VST3/Alpha Keys.vst3"
    expect_sealed "$COMPONENTS/Alpha Keys.component"
}

# A volume that ignores ownership shows its own owner for everything, also
# for the folder a link is made in before it goes into place: a link is
# still copied onto it.
case_links_copied_onto_a_volume_ignoring_ownership() {
    mkdir -p /var/tmp/drive /Users/Shared/Quillmoor
    start_user_space_volume bindfs -f -o allow_other --force-user=nobody --force-group=nogroup \
        /var/tmp/drive /Users/Shared/Quillmoor
    unpack_sample "$PRODUCTS/Alpha"
    ln -s "Grand C3.blob" "$PRODUCTS/Alpha/Samples/Grand/Alias.blob"
    install_sample "$PRODUCTS/Alpha"
    expect_exit 0
    expect_stderr </dev/null
    expect_link "$CONTENT/Samples/Grand/Alias.blob" "Grand C3.blob"
    expect_link "/var/tmp/drive/Alpha Keys Content/Samples/Grand/Alias.blob" "Grand C3.blob"
}

# The older version of the sample installed, from $PRODUCTS/Old: its VST3
# bundle has a file the new one lacks and another engine.
OLD_ENGINE="$VST3/Alpha Keys.vst3/Contents/Frameworks/Engine.framework/Versions/A/Engine"
OLD_ONLY="$VST3/Alpha Keys.vst3/Contents/Resources/old-only.dat"
install_older_version() {
    unpack_sample "$PRODUCTS/Old"
    echo "old only" >"$PRODUCTS/Old/VST3/Alpha Keys.vst3/Contents/Resources/old-only.dat"
    echo "old engine" >"$PRODUCTS/Old/VST3/Alpha Keys.vst3/Contents/Frameworks/Engine.framework/Versions/A/Engine"
    install_sample "$PRODUCTS/Old"
    expect_exit 0
    expect_file "$OLD_ONLY"
}

# The new version is installed whole and nothing of either version is
# left under a temporary name.
expect_new_version_whole() {
    expect_absent "$OLD_ONLY"
    local bundle
    for bundle in "${BUNDLES[@]}"; do
        expect_sealed "$bundle"
    done
    local left
    left=$(find "$VST3" "$COMPONENTS" /Library/Audio/Plug-Ins/VST -name '.stowhand-*' 2>/dev/null)
    [ -z "$left" ] || fail "left under a temporary name: $left"
}

# Installed over an older version of the same bundles (on one volume, and
# with the content on another): the bundle is the new version whole,
# nothing of the old one is left inside it; the receipt names the new
# bundle's files; a process holding the old binary open keeps reading it.
case_installed_over_an_older_version() {
    local where
    for where in one-volume content-elsewhere; do
        clean_destinations
        [ "$where" = one-volume ] || mount_tmpfs /Users/Shared/Quillmoor
        install_older_version
        local binary="$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys"
        echo "old binary" >>"$binary"
        exec 9<"$binary"
        unpack_sample "$PRODUCTS/Alpha"
        # A dry run says that the installed bundles go, and changes nothing.
        run_tool --dry-run --install-products "$PRODUCTS/Alpha|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$CONTENT"
        expect_exit 0
        for bundle in "${BUNDLES[@]}"; do
            expect_stdout_line "dry-run: remove '$bundle'"
        done
        expect_file "$OLD_ONLY"
        install_sample "$PRODUCTS/Alpha"
        expect_exit 0
        expect_stderr </dev/null
        expect_new_version_whole
        grep -q "old binary" <&9 || fail "$where: the old binary held open no longer reads"
        exec 9<&-
        run_tool --verify-product "Alpha Keys"
        expect_exit 0
        local receipts="/Library/Application Support/Stowhand/Receipts"
        grep -rq "Versions/Current" "$receipts" || fail "$where: the receipt lacks the new bundle's link"
        ! grep -rq "old-only" "$receipts" || fail "$where: the receipt names the old-only file"
    done
}

# Cuts the install over an older version off with kill -9 at its steps
# that touch a temporary entry (the staged folder made, files moved into
# it, the exchange, the old version's removal; strace kills on entering the
# N-th such call), then runs it again each time: the new version ends
# installed whole, nothing under a temporary name. With $1 = no-exchange,
# every exchange fails with EINVAL (a volume that cannot exchange) and the
# bundle is replaced by two renames, each of which is cut.
cut_off_at_each_step() {
    # The tool runs under strace: in the sanitizer build its leak check could
    # not stop its threads at exit (LeakSanitizer fails when traced).
    [ -z "${ASAN_OPTIONS+set}" ] || export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    local mode=${1:-}
    local volume=()
    [ "$mode" != no-exchange ] || volume=(-e inject=renameat2:error=EINVAL)
    install_older_version
    # Everything the install changes, kept to start each cut from.
    local places=(Library/Audio/Plug-Ins "Library/Application Support" Library/Preferences Users/Shared)
    tar -C / -cf /var/tmp/saved.tar "${places[@]}"
    unpack_sample "$PRODUCTS/Alpha"
    cp -a "$PRODUCTS/Alpha" /var/tmp/Alpha.saved
    # The calls of one uncut run that touch a temporary entry (or an entry
    # in one), each as its system call and its number among that call's
    # (strace's when= counts each call separately); those that rename a
    # temporary entry itself marked.
    local set=mkdirat,renameat,renameat2,unlinkat
    strace -y -o "$E2E/trace" -e trace="$set" "${volume[@]}" \
        "$STOWHAND" --install-products "$PRODUCTS/Alpha|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$CONTENT" >/dev/null 2>&1 || fail "uncut run failed"
    local steps
    steps=$(awk -F'(' '/^[a-z]/ { n[$1]++; if (/stowhand-/) print $1 ":" n[$1] (/^rename.*"\.stowhand-/ ? ":whole" : "") }' "$E2E/trace")
    grep -q renameat2 <<<"$steps" || fail "no exchange seen: $(head -5 "$E2E/trace")"
    [ "$mode" != no-exchange ] || [ "$(grep -c '^renameat:.*:whole' <<<"$steps")" -ge 4 ] \
        || fail "no bundle renamed aside and in: $steps"
    local step tried=0
    for step in $steps; do
        # The first steps one by one, then every ninth, and every step that
        # renames a temporary entry itself.
        tried=$((tried + 1))
        [ "$tried" -le 10 ] || [ $((tried % 9)) -eq 0 ] || [ "${step##*:}" = whole ] || continue
        step=${step%:whole}
        (cd / && rm -rf "${places[@]}" "$PRODUCTS/Alpha")
        tar -C / -xpf /var/tmp/saved.tar
        cp -a /var/tmp/Alpha.saved "$PRODUCTS/Alpha"
        local status=0
        strace -o /dev/null -e trace="$set" "${volume[@]}" \
            -e inject="${step%%:*}":signal=KILL:when="${step#*:}" \
            "$STOWHAND" --install-products "$PRODUCTS/Alpha|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$CONTENT" >/dev/null 2>&1 || status=$?
        [ "$status" -ne 0 ] || fail "$step: the run was not cut off"
        install_sample "$PRODUCTS/Alpha"
        expect_exit 0
        expect_new_version_whole
    done
}

case_exchange_cut_off_and_run_again() {
    cut_off_at_each_step
}

# A volume that cannot exchange two names (renameat2 answers EINVAL): the
# old version is renamed aside, the new one in, the old one removed; cut
# off at any of those steps and run again, the new version ends whole.
case_volume_without_exchange_renames_aside_and_in() {
    [ -z "${ASAN_OPTIONS+set}" ] || export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    install_older_version
    unpack_sample "$PRODUCTS/Alpha"
    strace -o /dev/null -e trace=renameat2 -e inject=renameat2:error=EINVAL \
        "$STOWHAND" --install-products "$PRODUCTS/Alpha|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$CONTENT" >"$E2E/out" 2>"$E2E/err" \
        || fail "the install failed: $(cat "$E2E/err")"
    [ ! -s "$E2E/err" ] || fail "the install said: $(cat "$E2E/err")"
    expect_new_version_whole
    clean_destinations
    cut_off_at_each_step no-exchange
}

# Cut off at the VST3 bundle's exchange (staged, not exchanged) or just
# after it (while its sources went), then run again with the product
# unpacked anew as a newer version: in the same folder (its binary changed,
# a file dropped, the other files as they were, times too), or in another
# folder and without the VST3 bundle. The newer version arrives whole; what
# the cut-off run staged or installed is no part of the product unpacked
# anew: none of it goes back into it, and none of its files are taken out
# of it as already installed.
case_retry_with_the_product_unpacked_anew() {
    [ -z "${ASAN_OPTIONS+set}" ] || export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    local places=(Library/Audio/Plug-Ins "Library/Application Support" Library/Preferences Users/Shared)
    local dropped="Contents/Resources/en.lproj/InfoPlist.strings"
    install_older_version
    tar -C / -cf /var/tmp/saved.tar "${places[@]}"
    # Where the exchange of the VST3 bundle comes among the uncut run's
    # renameat2 calls, and the unlinkat calls before it.
    unpack_sample "$PRODUCTS/Alpha"
    strace -o "$E2E/trace" -e trace=renameat2,unlinkat \
        "$STOWHAND" --install-products "$PRODUCTS/Alpha|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$CONTENT" >/dev/null 2>&1 || fail "uncut run failed"
    local exchange unlinks
    read -r exchange unlinks < <(awk '/^renameat2/ { r++ } /^unlinkat/ { u++ }
        /^renameat2.*"Alpha Keys\.vst3".*RENAME_EXCHANGE/ { print r, u; exit }' "$E2E/trace")
    [ -n "$exchange" ] || fail "no exchange of the VST3 bundle seen: $(grep -m3 renameat2 "$E2E/trace")"
    pass
    local cut folder newer
    while read -r cut folder newer; do
        (cd / && rm -rf "${places[@]}" "$PRODUCTS/Alpha" "$PRODUCTS/$folder")
        tar -C / -xpf /var/tmp/saved.tar
        unpack_sample "$PRODUCTS/Alpha"
        local inject=renameat2:signal=KILL:when=$exchange
        [ "$cut" = at-the-exchange ] || inject=unlinkat:signal=KILL:when=$((unlinks + 3))
        local status=0
        strace -o /dev/null -e trace=renameat2,unlinkat -e inject="$inject" \
            "$STOWHAND" --install-products "$PRODUCTS/Alpha|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$CONTENT" >/dev/null 2>&1 || status=$?
        [ "$status" -ne 0 ] || fail "$cut: the run was not cut off"
        pass
        # The manager unpacks the newer version anew.
        rm -rf "$PRODUCTS/Alpha"
        unpack_sample "$PRODUCTS/$folder"
        local bundle="$PRODUCTS/$folder/VST3/Alpha Keys.vst3"
        if [ "$newer" = without-vst3 ]; then
            rm -r "$PRODUCTS/$folder/VST3"
        else
            echo "newer binary" >>"$bundle/Contents/MacOS/Alpha Keys"
            rm "$bundle/$dropped"
            "$SEAL" write "$bundle"
            cp "$bundle/Contents/MacOS/Alpha Keys" /var/tmp/newer-binary
        fi
        install_sample "$PRODUCTS/$folder"
        expect_exit 0
        expect_stderr </dev/null
        if [ "$newer" = without-vst3 ]; then
            # The older version stays as it was installed.
            expect_file "$OLD_ONLY"
            expect_file "$OLD_ENGINE" "old engine"$'\n'
            expect_sealed "$COMPONENTS/Alpha Keys.component"
            [ -z "$(find /Library/Audio/Plug-Ins -name '.stowhand-*')" ] || fail "$cut: temporaries left"
            pass
        else
            expect_new_version_whole
            expect_absent "$VST3/Alpha Keys.vst3/$dropped"
            cmp -s /var/tmp/newer-binary "$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys" ||
                fail "$cut: the installed binary is not the newer one"
            pass
        fi
        run_tool --verify-product "Alpha Keys"
        expect_exit 0
    done <<'TABLE'
at-the-exchange Alpha changed
after-the-exchange Alpha changed
at-the-exchange Again without-vst3
TABLE
}

# A reader that lists the plug-in folders and reads every bundle in a loop
# while the new version is installed never finds a bundle missing or a mix
# of the two versions (each bundle read through one descriptor, judged
# only when its name still leads to that folder afterwards).
case_reader_sees_one_version_or_the_other() {
    install_older_version
    unpack_sample "$PRODUCTS/Alpha"
    /usr/bin/python3 - "$E2E/reader.log" "$E2E/reader.stop" "${BUNDLES[@]}" <<'PY' &
import os, stat, sys, time
log, stop, bundles = sys.argv[1], sys.argv[2], sys.argv[3:]
deadline = time.time() + 60
seen = 0
def files_of(fd):
    out = {}
    for root, dirs, files, rootfd in os.fwalk(dir_fd=fd, follow_symlinks=False):
        for name in files:
            path = os.path.normpath(os.path.join(root, name))
            try:
                if stat.S_ISLNK(os.stat(name, dir_fd=rootfd, follow_symlinks=False).st_mode):
                    out[path] = os.readlink(name, dir_fd=rootfd)
                else:
                    with open(os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=rootfd), "rb") as f:
                        out[path] = f.read()
            except OSError:
                out[path] = None
    return out
with open(log, "w") as report:
    while not os.path.exists(stop) and time.time() < deadline:
        for bundle in bundles:
            try:
                before = os.lstat(bundle)
            except OSError as error:
                report.write(f"missing {bundle}: {error}\n"); report.flush(); continue
            try:
                fd = os.open(bundle, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
            except OSError as error:
                report.write(f"cannot open {bundle}: {error}\n"); report.flush(); continue
            files = files_of(fd)
            opened = os.fstat(fd)
            os.close(fd)
            try:
                after = os.lstat(bundle)
            except OSError as error:
                report.write(f"missing {bundle}: {error}\n"); report.flush(); continue
            if (before.st_ino, before.st_dev) != (opened.st_ino, opened.st_dev) or (after.st_ino, after.st_dev) != (opened.st_ino, opened.st_dev):
                continue  # replaced while read: read again
            seen += 1
            old_only = any(p.endswith("Resources/old-only.dat") for p in files)
            engine = files.get("Contents/Frameworks/Engine.framework/Versions/A/Engine")
            if None in files.values():
                report.write(f"partial {bundle}\n")
            if bundle.endswith(".vst3") and old_only != (engine == b"old engine\n"):
                report.write(f"mixed {bundle}\n")
    report.write(f"done {seen}\n")
PY
    local reader=$!
    sleep 0.3
    install_sample "$PRODUCTS/Alpha"
    expect_exit 0
    sleep 0.2
    touch "$E2E/reader.stop"
    wait "$reader"
    grep -q '^done [1-9]' "$E2E/reader.log" || fail "the reader read nothing: $(cat "$E2E/reader.log")"
    ! grep -v '^done' "$E2E/reader.log" || fail "the reader saw: $(grep -v '^done' "$E2E/reader.log" | head -3)"
    expect_new_version_whole
}

# Installed code is root's, in new files: every file and folder the install
# places in the plug-in folders and every preference file is owned by root
# (group root) with no write for group or others, though the product was
# hers and writable by everyone. She can change, add, remove or rename
# nothing there, not even through descriptors she opened for writing on her
# files before the install (they still lead to her files, not to the
# installed ones).
case_installed_code_is_roots_in_new_files() {
    add_local_users
    local product=/Users/alice/Downloads/Alpha
    unpack_sample "$product"
    chown -R alice:staff /Users/alice/Downloads
    chmod -R go+w "$product"
    local binary="VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys"
    local plist="NKS_Resources/com.quillmoor.alphakeys.plist"
    # Her descriptors, opened for writing before the install, written to
    # once it is over.
    as_user alice bash -c 'exec 7>>"$1" 8>>"$2"; for _ in $(seq 600); do [ -e "$3" ] && break; sleep 0.05; done
                           echo hers >&7; echo hers >&8' \
        held "$product/$binary" "$product/$plist" "$E2E/go" &
    local holder=$!
    sleep 0.3
    SUDO_USER=alice install_sample "$product"
    expect_exit 0
    touch "$E2E/go"
    wait "$holder" || fail "her held descriptors could not be written"
    local preference=/Library/Preferences/com.quillmoor.alphakeys.plist
    local installed=("${BUNDLES[@]}" /Library/Audio/Plug-Ins/VST/Alpha\ Keys.vst
                     "/Library/Application Support/Avid/Audio/Plug-Ins/Alpha Keys.aaxplugin" "$preference")
    local wrong
    wrong=$(find "${installed[@]}" ! -type l \( ! -user root -o ! -group root -o -perm /022 \) -printf '%M %u:%g %p\n')
    [ -z "$wrong" ] || fail "not root's alone: $(head -3 <<<"$wrong")"
    ! grep -q hers "$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys" "$preference" \
        || fail "her descriptor opened before the install wrote into installed code"
    local bundle
    for bundle in "${BUNDLES[@]}"; do
        expect_sealed "$bundle"
    done
    pass
    # As her, every change fails and leaves the installed code as it is.
    local inside="$VST3/Alpha Keys.vst3/Contents"
    local attempt
    for attempt in "echo x >>'$inside/MacOS/Alpha Keys'" "echo x >'$inside/Info.plist'" \
        "echo x >>'$preference'" "touch '$inside/Resources/added'" "mkdir '$inside/added'" \
        "rm -f '$inside/PkgInfo'" "mv '$inside/Info.plist' '$inside/moved'" \
        "chmod 666 '$inside/Info.plist'" "ln -s /tmp '$inside/Resources/link'" \
        "rm -rf '$inside/Frameworks'" "truncate -s 0 '$preference'"; do
        ! as_user alice sh -c "$attempt" 2>/dev/null || fail "she could: $attempt"
    done
    expect_sealed "$VST3/Alpha Keys.vst3"
    cmp -s "$preference" "$SAMPLE/$plist" || fail "the preference file changed"
}
