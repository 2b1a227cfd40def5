# Watching and looking before doing: --progress lines as a caller parses
# them, --dry-run changing nothing, the room check and the unreadable
# product folder, both before anything changes.

PRODUCTS=/var/tmp/products
VST3=/Library/Audio/Plug-Ins/VST3
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Users/Shared/Quillmoor/Alpha Keys Content"
SERVICE_CENTER="/Library/Application Support/Native Instruments/Service Center"

# A small product with every kind of step; $2 MB of content in one .blob.
make_small_product() {
    make_files "$1" \
        "VST3/Alpha Keys.vst3/Contents/Info.plist" \
        "AU/Alpha Keys.component/Contents/Info.plist" \
        "Samples/Grand/notes.txt" \
        "NKS_Resources/Alpha Keys.xml" \
        "NKS_Resources/dist_database/products.db" \
        "NKS_Resources/NKS/Presets/Soft.nksf" \
        "NKS_Resources/com.quillmoor.alphakeys.plist" \
        "NKS_Resources/com.apple.dock.plist" \
        "NKS_Resources/readme.txt" \
        "License.txt"
    head -c "$((${2:-1} * 1000000))" /dev/urandom >"$1/Samples/Grand/big.blob"
}

# Reads the tool's standard output and checks its progress lines as a
# caller would: each one JSON, each command opened and closed once, counts
# that add up. Prints the other lines, which must be the run's usual ones.
check_progress_lines() {
    python3 - "$E2E/stdout" "$@" >"$E2E/plain" 2>"$E2E/progress-errors" <<'PY'
import json, sys
path, expected = sys.argv[1], dict(a.split("=", 1) for a in sys.argv[2:])
commands, plain = {}, []
for line in open(path, encoding="utf-8"):
    if not line.startswith("progress: "):
        plain.append(line)
        continue
    event = json.loads(line[len("progress: "):])
    assert isinstance(event, dict), line
    name = event["command"]
    seen = commands.setdefault(name, [])
    assert not seen or seen[-1]["phase"] != "end", "a line after the end of " + name
    assert seen or event["phase"] == "start", "first line of %s: %s" % (name, line)
    assert event["phase"] in ("start", "end", "delete", "move", "copy", "hand-over",
                              "check-signature", "install"), line
    assert event["filesDone"] >= (seen[-1]["filesDone"] if seen else 0), line
    seen.append(event)
for name, events in commands.items():
    last = events[-1]
    assert last["phase"] == "end" and last["outcome"] in ("success", "failure"), last
    for key in ("filesDone", "filesTotal", "bytesDone", "bytesTotal"):
        if key in last:
            assert last[key] >= 0, last
    if "filesTotal" in last:
        assert last["filesDone"] == last["filesTotal"], last
    if "bytesTotal" in last:
        assert last["bytesDone"] == last["bytesTotal"], last
for key, value in expected.items():
    name, field = key.split(".")
    actual = commands[name][-1].get(field)
    assert str(actual) == value or (value.startswith(">=") and actual >= int(value[2:])), \
        "%s: %r, expected %s" % (key, actual, value)
sys.stdout.write("".join(plain))
PY
    [ $? = 0 ] || fail "progress lines: $(cat "$E2E/progress-errors")"
    pass
}

# Across volumes, with a delete before: every progress line parses, the
# totals come out even, and without them the output is the usual one.
case_progress_lines_are_json_a_caller_can_parse() {
    mount_tmpfs /Volumes/Download
    make_small_product /Volumes/Download/Alpha 3
    mkdir -p "$SERVICE_CENTER" "$VST3/Old.vst3"
    rm "/Volumes/Download/Alpha/NKS_Resources/Alpha Keys.xml" # one rename, refused across volumes
    touch /var/tmp/notes.txt
    SUDO_USER=daemon run_tool --delete "$VST3/Old.vst3|/var/tmp/notes.txt" \
        --install-products "/Volumes/Download/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        --sharedUserPath "$CONTENT/Library" --blobPath "$CONTENT" --progress
    expect_exit 0
    # 8 files copied (the platform's .plist and the readme stay), 3 MB and the small ones.
    check_progress_lines delete.outcome=success delete.exitCode=0 delete.filesDone=2 delete.filesTotal=2 \
        install-products.outcome=success install-products.filesTotal=8 \
        install-products.bytesTotal='>=3000000'
    cp "$E2E/plain" "$E2E/stdout"
    expect_stdout <<OUT
--delete
deleteFilesAndFolders 2
Deleting files finished with code 0
--install-products...
Setting ownership to user: daemon for: $CONTENT
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_stderr <<OUT
SKIPPED: Path not whitelisted for deletion: /var/tmp/notes.txt
SKIPPED: platform preference file not installed: /Volumes/Download/Alpha/NKS_Resources/com.apple.dock.plist
OUT
    expect_absent "$VST3/Old.vst3"
    expect_file "$CONTENT/Samples/Grand/big.blob"
    expect_absent /Volumes/Download/Alpha
}

# A failure is the command's last progress line, with the message and code.
case_progress_ends_with_the_failure() {
    make_files "$PRODUCTS/Alpha" "License.txt"
    touch /var/tmp/file-at-installation-path
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" \
        --installationPath /var/tmp/file-at-installation-path --progress
    expect_exit 1
    check_progress_lines install-products.outcome=failure install-products.exitCode=1 \
        "install-products.message=Installation path exists but is not a directory"
    expect_stderr <<<"Installation path exists but is not a directory"
}

# Everything the tool may touch, with owners, modes, sizes and times.
snapshot() {
    find /Library /Users /var/tmp/products /var/tmp/notes.txt /tmp -printf '%y %u:%g %m %s %T@ %p\n' \
        2>/dev/null | LC_ALL=C sort
}

# Sorts each run of consecutive "dry-run: move" lines.
sort_move_runs() {
    local line run=()
    while IFS= read -r line; do
        if [[ $line == "dry-run: move "* || $line == "dry-run: copy "* ]]; then
            run+=("$line")
            continue
        fi
        [ ${#run[@]} = 0 ] || printf '%s\n' "${run[@]}" | LC_ALL=C sort
        run=()
        printf '%s\n' "$line"
    done
    [ ${#run[@]} = 0 ] || printf '%s\n' "${run[@]}" | LC_ALL=C sort
}

# A dry run of every command changes nothing, starts no platform tool and
# shows each action the real run then takes.
case_dry_run_changes_nothing() {
    make_small_product "$PRODUCTS/Alpha"
    mkdir -p "$SERVICE_CENTER" "$VST3/Old.vst3" /var/tmp/e2e-keep
    touch /var/tmp/notes.txt
    make_files "$INSTALL" "Old.txt"
    make_files /Users/Shared/Quillmoor "Alpha Keys Content/kept.blob"
    snapshot >/var/tmp/e2e-keep/before
    run_tool --dry-run --delete "$VST3/Old.vst3|/var/tmp/notes.txt" \
        --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        --sharedUserPath "$CONTENT/Library" --blobPath "$CONTENT" --pluginFormats vst3
    expect_exit 0
    snapshot >/var/tmp/e2e-keep/after
    cmp -s /var/tmp/e2e-keep/before /var/tmp/e2e-keep/after ||
        fail "the dry run changed: $(diff /var/tmp/e2e-keep/before /var/tmp/e2e-keep/after)"
    pass
    expect_calls </dev/null
    # Files of one folder come in the order its listing gives: sorted here.
    sort_move_runs <"$E2E/stdout" >"$E2E/sorted" && cp "$E2E/sorted" "$E2E/stdout"
    expect_stdout <<OUT
--delete
deleteFilesAndFolders 2
dry-run: remove '$VST3/Old.vst3'
Deleting files finished with code 0
--install-products...
dry-run: remove '$INSTALL'
dry-run: create folder '$INSTALL'
dry-run: move '$PRODUCTS/Alpha/NKS_Resources/Alpha Keys.xml' to '$SERVICE_CENTER/Alpha Keys.xml'
dry-run: move '$PRODUCTS/Alpha/NKS_Resources/dist_database/products.db' to '/Users/Shared/NI Resources/dist_database/Quillmoor/Alpha Keys/products.db'
dry-run: remove '$PRODUCTS/Alpha/NKS_Resources/dist_database'
dry-run: move '$PRODUCTS/Alpha/NKS_Resources/NKS/Presets/Soft.nksf' to '$INSTALL/NKS/Presets/Soft.nksf'
dry-run: remove '$PRODUCTS/Alpha/NKS_Resources/NKS'
dry-run: copy '$PRODUCTS/Alpha/NKS_Resources/com.quillmoor.alphakeys.plist' to '/Library/Preferences/com.quillmoor.alphakeys.plist'
dry-run: remove '$PRODUCTS/Alpha/NKS_Resources'
dry-run: copy '$PRODUCTS/Alpha/VST3/Alpha Keys.vst3/Contents/Info.plist' to '$VST3/Alpha Keys.vst3/Contents/Info.plist'
dry-run: move '$PRODUCTS/Alpha/Samples/Grand/big.blob' to '$CONTENT/Samples/Grand/big.blob'
dry-run: remove '$PRODUCTS/Alpha/VST3'
dry-run: move '$PRODUCTS/Alpha/AU/Alpha Keys.component/Contents/Info.plist' to '$INSTALL/AU/Alpha Keys.component/Contents/Info.plist'
dry-run: move '$PRODUCTS/Alpha/License.txt' to '$INSTALL/License.txt'
dry-run: move '$PRODUCTS/Alpha/Samples/Grand/notes.txt' to '$INSTALL/Samples/Grand/notes.txt'
dry-run: remove '$PRODUCTS/Alpha'
Setting ownership to user: root for: $CONTENT
dry-run: hand over '$CONTENT' to root:staff
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_stderr <<OUT
SKIPPED: Path not whitelisted for deletion: /var/tmp/notes.txt
SKIPPED: platform preference file not installed: $PRODUCTS/Alpha/NKS_Resources/com.apple.dock.plist
OUT
}

# A content volume too small for the product ends the command before the
# installation path is emptied; nothing moves.
case_short_volume_ends_before_any_change() {
    mount_tmpfs "$CONTENT" 2m
    make_small_product "$PRODUCTS/Alpha" 3
    mkdir -p "$SERVICE_CENTER"
    make_files "$INSTALL" "Old.txt"
    find "$PRODUCTS" | LC_ALL=C sort >/var/tmp/product.before
    for dry in "" --dry-run; do
        run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
            --blobPath "$CONTENT" $dry
        expect_exit 1
        expect_stdout <<<"--install-products..."
        grep -qE "^not enough space on the volume of '$CONTENT' for 'Alpha Keys': [0-9]{7,} bytes needed, [0-9]+ available$" \
            "$E2E/stderr" || fail "no shortage message: $(cat "$E2E/stderr")"
        pass
        expect_file "$INSTALL/Old.txt" "Old.txt"
        find "$PRODUCTS" | LC_ALL=C sort | cmp -s - /var/tmp/product.before || fail "the product changed"
        pass
        expect_empty_dir "$CONTENT"
    done
    # The same product without its large file fits.
    rm "$PRODUCTS/Alpha/Samples/Grand/big.blob"
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT"
    expect_exit 0
}

# A product folder the tool may not read ends the command before anything
# changes, naming the folder. (Root reads every folder here; without its
# capability to pass permission checks it meets what a privacy-protected
# folder gives on the Mac.)
case_unreadable_product_folder_ends_before_any_change() {
    make_small_product "$PRODUCTS/Alpha"
    make_files "$INSTALL" "Old.txt"
    chmod 0700 "$PRODUCTS/Alpha"
    chown -R daemon "$PRODUCTS/Alpha"
    STATUS=0
    setpriv --bounding-set=-dac_override,-dac_read_search -- "$STOWHAND" \
        --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    expect_exit 1
    expect_stdout <<<"--install-products..."
    expect_stderr <<<"failed to read product folder '$PRODUCTS/Alpha': Permission denied"
    expect_file "$INSTALL/Old.txt" "Old.txt"
    expect_file "$PRODUCTS/Alpha/License.txt" "License.txt"
}

PKG=/Users/Shared/Downloads/Product.pkg
PRIVATE_PATTERN='/tmp/stowhand-package\.[A-Za-z0-9]{6}'

write_signed_package() {
    mkdir -p /Users/Shared/Downloads
    head -c "${1:-13}" /dev/urandom >"$PKG"
    cat >/var/standin/pkgutil.report <<'EOF'
Package "Product.pkg":
   Status: signed by a developer certificate issued by Apple for distribution
   Certificate Chain:
    1. Developer ID Installer: QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)
    2. Developer ID Certification Authority
    3. Apple Root CA
EOF
}

# A dry run of the install-package command checks the signature of its
# private copy and starts nothing else; the status files are not written.
case_package_dry_run_checks_the_signature_only() {
    write_signed_package
    run_tool --install-pkg "$PKG" --dry-run --progress
    expect_exit 0
    check_progress_lines install-package.outcome=success install-package.exitCode=0 \
        install-package.bytesDone=13
    sed -E "s#$PRIVATE_PATTERN/#PRIVATE/#g" "$E2E/plain" >"$E2E/stdout"
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
dry-run: write '/tmp/brenvik/Product.pkg.installing'
about to launch classic installer: $PKG
no installChoices found at /tmp/brenvik/Product.pkg.installChoices
dry-run: run sudo installer -pkg PRIVATE/Product.pkg -target / -verboseR
dry-run: write '/tmp/brenvik/Product.pkg.result.json' with {"resultCode":0}
dry-run: remove '/tmp/brenvik/Product.pkg.installing'
OUT
    sed -E "s#$PRIVATE_PATTERN/#PRIVATE/#g" "$STANDIN_LOG" >"$E2E/actual"
    compare_with_input "stand-in calls" <<<"pkgutil --check-signature PRIVATE/Product.pkg"
    expect_absent /tmp/brenvik
    [ -z "$(find /tmp -maxdepth 1 -name 'stowhand-package.*')" ] || fail "a private folder is left"
    pass
}
