# Receipts: what an install placed, listed, verified and removed by it, and
# receipts that are never trusted.

PRODUCTS=/var/tmp/products
RECEIPTS="/Library/Application Support/Stowhand/Receipts"
VST3=/Library/Audio/Plug-Ins/VST3
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Users/Shared/Quillmoor/Alpha Keys Content"
PREFERENCES=/Library/Preferences
SUMMARY_CHECKS="kinds, identities, sizes, modification times and link targets checked; contents not read"

# A small product with a plug-in bundle (and a link in it), content, NKS
# presets, a preference file and documentation.
make_alpha() {
    make_files "$PRODUCTS/Alpha" \
        "VST3/Alpha Keys.vst3/Contents/Info.plist" \
        "VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys" \
        "Samples/Grand/a.blob" \
        "NKS_Resources/NKS/Presets/Soft.nksf" \
        "NKS_Resources/com.quillmoor.alphakeys.plist" \
        "Documentation/Manual.pdf"
    ln -s "Contents/MacOS/Alpha Keys" "$PRODUCTS/Alpha/VST3/Alpha Keys.vst3/binary"
}

install_alpha() {
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" --pluginFormats vst3
}

# The receipt file of product $1.
receipt_of() {
    printf '%s/%s.json' "$RECEIPTS" "$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)"
}

# Writes the receipt of product $1 with installation path $2 naming the
# files given in the remaining arguments, each as it is now, in a
# destination of its own: its folder, or the folder before "//" in it
# ("/etc//../x" is the path "../x" in "/etc"). A file followed by "@other"
# is recorded with another inode: its kind, size and time match, its
# identity does not.
write_receipt() {
    mkdir -p "$RECEIPTS"
    python3 - "$(receipt_of "$1")" "$@" <<'PY'
import json, os, sys
out, product, installation, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
destinations, entries = [installation], []
for given in files:
    other = given.endswith("@other")
    path = given[:-len("@other")] if other else given
    folder, name = path.split("//", 1) if "//" in path else os.path.split(path)
    if folder not in destinations:
        destinations.append(folder)
    st = os.lstat(path.replace("//", "/"))
    entries.append({"in": destinations.index(folder), "path": name, "kind": "file",
                    "placed": "renamed", "device": st.st_dev, "inode": st.st_ino + (1 if other else 0),
                    "owner": 0, "size": st.st_size, "modified": st.st_mtime_ns})
receipt = {"format": "stowhand-receipt", "formatVersion": 2, "product": product,
           "installationPath": installation, "contentFolder": "", "toolVersion": "2.4.0",
           "destinations": destinations, "entries": entries,
           "installed": "2026-12-17T00:00:00Z", "complete": True}
open(out, "w").write(json.dumps(receipt, separators=(",", ":")) + "\n")
PY
}

case_receipt_lists_every_placed_entry() {
    make_alpha
    install_alpha
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Installation of zips finished with code 0
OUT
    expect_stderr </dev/null
    [ "$(stat -c '%U %a %F' "$RECEIPTS")" = "root 755 directory" ] || fail "receipt folder: $(stat -c '%U %a %F' "$RECEIPTS")"
    [ "$(stat -c '%U %a %F' "$(receipt_of "Alpha Keys")")" = "root 644 regular file" ] || fail "receipt file mode"
    # Every entry the install placed, with its kind and how it was placed,
    # in the order it placed them.
    python3 - "$(receipt_of "Alpha Keys")" >"$E2E/actual" <<'PY' || fail "receipt not readable"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["format"] == "stowhand-receipt" and r["formatVersion"] == 2 and r["complete"] is True
print(r["product"], "|", r["installationPath"], "|", r["contentFolder"], "|", r["toolVersion"])
for e in r["entries"]:
    d = r["destinations"][e["in"]]
    print(e["kind"], e["placed"], d + "/" + e["path"] if e["path"] else d, e.get("target", ""), e.get("size", ""))
PY
    compare_with_input "receipt" <<OUT
Alpha Keys | $INSTALL | $CONTENT | 2.4.0
folder created $INSTALL  
folder created $INSTALL/NKS  
folder created $INSTALL/NKS/Presets  
file renamed $INSTALL/NKS/Presets/Soft.nksf  35
file copied $PREFERENCES/com.quillmoor.alphakeys.plist  43
folder created $CONTENT  
folder created $CONTENT/Samples  
folder created $CONTENT/Samples/Grand  
file renamed $CONTENT/Samples/Grand/a.blob  20
folder created $VST3  
folder created $VST3/Alpha Keys.vst3  
link copied $VST3/Alpha Keys.vst3/binary Contents/MacOS/Alpha Keys 25
folder created $VST3/Alpha Keys.vst3/Contents  
file copied $VST3/Alpha Keys.vst3/Contents/Info.plist  40
folder created $VST3/Alpha Keys.vst3/Contents/MacOS  
file copied $VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys  46
folder created $INSTALL/Documentation  
file renamed $INSTALL/Documentation/Manual.pdf  24
OUT

    run_tool --list-products
    expect_exit 0
    sed -n '3,$p' "$E2E/stdout" | sed -E 's/\t[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\t/\tTIME\t/' >"$E2E/actual"
    compare_with_input "listing" <<OUT
--list-products
Alpha Keys	$INSTALL	TIME	18 entries	233 bytes
OUT
    run_tool --list-products --json
    expect_exit 0
    python3 - "$E2E/stdout" >"$E2E/actual" <<'PY' || fail "--json is not one JSON document: $(cat "$E2E/stdout")"
import json, sys
d = json.load(open(sys.argv[1]))
for p in d["products"]:
    print(d["formatVersion"], p["product"], p["installationPath"], p["entries"], p["size"], p["complete"], len(p["installed"]))
PY
    compare_with_input "JSON listing" <<OUT
1 Alpha Keys $INSTALL 18 233 True 20
OUT

    # A reinstall replaces the receipt; the folder of the file it no longer
    # places went with the emptied installation path and leaves it too.
    make_alpha
    rm "$PRODUCTS/Alpha/Documentation/Manual.pdf"
    install_alpha
    expect_exit 0
    run_tool --list-products
    [ "$(grep -c . "$E2E/stdout")" = 4 ] || fail "one line per receipt expected"
    expect_stdout_line "$(printf 'Alpha Keys\t%s\t%s\t16 entries\t209 bytes' "$INSTALL" "$(date -u -r "$(receipt_of "Alpha Keys")" +%Y-%m-%dT%H:%M:%SZ)")"
}

case_verify_reports_each_problem() {
    make_alpha
    install_alpha
    expect_exit 0
    run_tool --verify-product "Alpha Keys"
    expect_exit 0
    expect_stdout <<OUT
--verify-product
Product 'Alpha Keys': 18 entries, 0 problems ($SUMMARY_CHECKS)
OUT
    expect_stderr </dev/null

    # Removed, rewritten with the same size, grown, replaced by a link, by a
    # folder, a link pointed elsewhere, a folder on the way made a link.
    rm "$VST3/Alpha Keys.vst3/Contents/Info.plist"
    sleep 0.05
    printf 'X%s' "$(tail -c +2 "$INSTALL/Documentation/Manual.pdf")" >"$INSTALL/Documentation/Manual.pdf.new"
    cat "$INSTALL/Documentation/Manual.pdf.new" >"$INSTALL/Documentation/Manual.pdf"
    rm "$INSTALL/Documentation/Manual.pdf.new"
    echo more >>"$PREFERENCES/com.quillmoor.alphakeys.plist"
    rm "$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys"
    ln -s /etc/passwd "$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys"
    rm "$CONTENT/Samples/Grand/a.blob"
    mkdir "$CONTENT/Samples/Grand/a.blob"
    ln -sfn /etc "$VST3/Alpha Keys.vst3/binary"
    mv "$INSTALL/NKS/Presets" "$INSTALL/NKS/Presets.real"
    ln -s Presets.real "$INSTALL/NKS/Presets"
    protect /etc/passwd /etc
    run_tool --verify-product "Alpha Keys"
    expect_exit 40
    expect_stdout <<OUT
--verify-product
replaced by a symbolic link: $INSTALL/NKS/Presets
reached through a symbolic link: $INSTALL/NKS/Presets/Soft.nksf
changed size (43 bytes recorded, 48 now): $PREFERENCES/com.quillmoor.alphakeys.plist
replaced by a folder: $CONTENT/Samples/Grand/a.blob
changed size (25 bytes recorded, 4 now): $VST3/Alpha Keys.vst3/binary
missing: $VST3/Alpha Keys.vst3/Contents/Info.plist
replaced by a symbolic link: $VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys
changed content (modification time differs): $INSTALL/Documentation/Manual.pdf
Product 'Alpha Keys': 18 entries, 8 problems ($SUMMARY_CHECKS)
OUT
    expect_stderr </dev/null
    expect_protected "verify changes nothing"
    expect_link "$VST3/Alpha Keys.vst3/binary" /etc

    run_tool --verify-product "Beta Keys"
    expect_exit 41
    expect_stderr <<'OUT'
no receipt for product 'Beta Keys'
OUT
}

case_uninstall_removes_exactly_what_was_placed() {
    make_alpha
    mkdir -p "$VST3/Other.vst3" "$INSTALL"
    echo other >"$VST3/Other.vst3/Info.plist"
    install_alpha
    expect_exit 0
    # Changed after the install: stays. Added by someone else: stays, with
    # the folders that hold it.
    sleep 0.05
    echo "my notes" >"$INSTALL/Documentation/Manual.pdf"
    echo "mine" >"$CONTENT/Samples/Grand/mine.wav"
    # A dry run changes nothing and ends as the real run does: the same
    # entries kept, the same counts (a folder counts as it will be found).
    run_tool --dry-run --uninstall-product "Alpha Keys"
    expect_exit 0
    expect_stdout_line "Uninstalled product 'Alpha Keys': 11 entries removed, 6 kept"
    [ "$(grep -c '^dry-run: remove' "$E2E/stdout")" = 12 ] || fail "not 11 entries and the receipt to remove"
    pass
    cp "$E2E/stderr" "$E2E/dry-run.stderr"
    expect_file "$(receipt_of "Alpha Keys")"
    expect_file "$PREFERENCES/com.quillmoor.alphakeys.plist"
    run_tool --uninstall-product "Alpha Keys"
    expect_exit 0
    cmp -s "$E2E/stderr" "$E2E/dry-run.stderr" || fail "the dry run kept other entries than the run"
    pass
    expect_stdout <<'OUT'
--uninstall-product
Uninstalled product 'Alpha Keys': 11 entries removed, 6 kept
OUT
    expect_stderr <<OUT
kept '$INSTALL/Documentation/Manual.pdf': it changed size (24 bytes recorded, 9 now) since it was installed
kept '$CONTENT/Samples/Grand': it is not empty
kept '$CONTENT/Samples': it is not empty
kept '$INSTALL/Documentation': it is not empty
kept '$INSTALL': it is not empty
kept '$CONTENT': it is not empty
OUT
    expect_tree "$VST3" <<'OUT'
d Other.vst3
f Other.vst3/Info.plist
OUT
    expect_tree "$INSTALL" <<'OUT'
d Documentation
f Documentation/Manual.pdf
OUT
    expect_tree "$CONTENT" <<'OUT'
d Samples
d Samples/Grand
f Samples/Grand/mine.wav
OUT
    expect_absent "$PREFERENCES/com.quillmoor.alphakeys.plist"
    expect_absent "$(receipt_of "Alpha Keys")"
    run_tool --uninstall-product "Alpha Keys"
    expect_exit 41
}

case_uninstall_keeps_entries_another_receipt_names() {
    # Two products that share a preference file and the content folder.
    make_alpha
    make_files "$PRODUCTS/Beta" "Samples/Grand/b.blob" "NKS_Resources/com.quillmoor.alphakeys.plist"
    install_alpha
    expect_exit 0
    run_tool --install-products "$PRODUCTS/Beta|Beta Keys" --installationPath "/Library/Application Support/Quillmoor/Beta Keys" \
        --blobPath "$CONTENT" --pluginFormats vst3
    expect_exit 0
    run_tool --uninstall-product "Alpha Keys"
    expect_exit 0
    expect_stderr <<OUT
kept '$PREFERENCES/com.quillmoor.alphakeys.plist': the receipt of 'Beta Keys' names it too
kept '$CONTENT/Samples/Grand': it holds entries of 'Beta Keys', whose receipt names it now
kept '$CONTENT/Samples': it holds entries of 'Beta Keys', whose receipt names it now
kept '$CONTENT': it holds entries of 'Beta Keys', whose receipt names it now
OUT
    expect_file "$PREFERENCES/com.quillmoor.alphakeys.plist" "NKS_Resources/com.quillmoor.alphakeys.plist"
    expect_tree "$CONTENT" <<'OUT'
d Samples
d Samples/Grand
f Samples/Grand/b.blob
OUT
    run_tool --uninstall-product "Beta Keys"
    expect_exit 0
    expect_stderr </dev/null
    expect_absent "$PREFERENCES/com.quillmoor.alphakeys.plist"
    expect_absent "$CONTENT"
    expect_absent "/Library/Application Support/Quillmoor/Beta Keys"
}

case_verify_and_uninstall_for_every_accepted_installation_path() {
    # What the install accepted, the receipt commands serve: no list of
    # top folders stands between a product and its uninstall.
    local installation
    for installation in "/Applications/Quillmoor/Alpha Keys" "/opt/Quillmoor/Alpha Keys" "/Library/Alpha Keys"; do
        make_alpha
        run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$installation" \
            --blobPath "$CONTENT" --pluginFormats vst3
        expect_exit 0
        run_tool --verify-product "Alpha Keys"
        expect_exit 0
        run_tool --uninstall-product "Alpha Keys"
        expect_exit 0
        expect_stderr </dev/null
        expect_absent "$installation"
        expect_absent "$VST3/Alpha Keys.vst3"
        expect_absent "$(receipt_of "Alpha Keys")"
    done
}

case_uninstall_never_writes_outside_another_products_destinations() {
    # Gamma's content folder lies inside the one Alpha's install made: the
    # folders of Alpha's that hold it are not Gamma's to keep, and Gamma's
    # receipt stays as it was.
    local gamma="$CONTENT/Samples/Gamma Content"
    make_alpha
    make_files "$PRODUCTS/Gamma" "Samples/c.blob"
    install_alpha
    expect_exit 0
    run_tool --install-products "$PRODUCTS/Gamma|Gamma Keys" --installationPath "/Library/Application Support/Quillmoor/Gamma Keys" \
        --blobPath "$gamma" --pluginFormats vst3
    expect_exit 0
    cp -p "$(receipt_of "Gamma Keys")" "$E2E/gamma.json"
    run_tool --uninstall-product "Alpha Keys"
    expect_exit 0
    expect_stderr <<OUT
kept '$CONTENT/Samples': it is not empty
kept '$CONTENT': it is not empty
OUT
    cmp -s "$(receipt_of "Gamma Keys")" "$E2E/gamma.json" || fail "Gamma's receipt was changed"
    run_tool --verify-product "Gamma Keys"
    expect_exit 0
    run_tool --uninstall-product "Gamma Keys"
    expect_exit 0
    expect_absent "$gamma"
}

case_uninstall_cut_off_finishes_when_run_again() {
    # Enough files that the removal is still under way when it is stopped.
    local names=() i
    for ((i = 0; i < 20000; i++)); do names+=("Samples/S$((i % 200))/f$i.blob"); done
    make_files "$PRODUCTS/Big" "${names[@]}"
    run_tool --install-products "$PRODUCTS/Big|Big" --installationPath "/Library/Application Support/Quillmoor/Big" \
        --blobPath "$CONTENT" --pluginFormats ""
    expect_exit 0
    # The first and the last file the removal takes, in the receipt's order.
    local first last pid
    first=$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print([r["destinations"][e["in"]] + "/" + e["path"] for e in r["entries"] if e["kind"] == "file"][0])' "$(receipt_of Big)")
    last=$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print([r["destinations"][e["in"]] + "/" + e["path"] for e in r["entries"] if e["kind"] == "file"][-1])' "$(receipt_of Big)")
    expect_file "$first"
    "$STOWHAND" --uninstall-product Big >"$E2E/stdout" 2>"$E2E/stderr" &
    pid=$!
    while [ -e "$first" ] && kill -0 "$pid" 2>/dev/null; do :; done
    kill -STOP "$pid" 2>/dev/null
    [ -e "$last" ] || fail "the removal ended before it could be stopped"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    expect_absent "$first"
    expect_file "$(receipt_of Big)"
    run_tool --verify-product Big
    expect_exit 40
    expect_stdout_line "missing: $first"
    run_tool --uninstall-product Big
    expect_exit 0
    expect_stderr </dev/null
    expect_absent "$CONTENT"
    expect_absent "/Library/Application Support/Quillmoor/Big"
    expect_absent "$(receipt_of Big)"
}

case_receipt_outside_destinations_removes_nothing() {
    local evil="/Library/Application Support/Quillmoor/Evil" receipt
    mkdir -p "$evil"
    echo keep >"$evil/keep.txt"
    receipt=$(receipt_of Evil)
    # A root file of the case's own outside every destination (a minimal
    # system may have no /etc/hosts).
    printf 'root only\n' >/etc/victim.conf
    protect /etc/passwd /etc/victim.conf "$evil"
    # Each line: the receipt's installation path, a path it names besides
    # its own file, and the refusal.
    while IFS='|' read -r installation path refusal; do
        write_receipt Evil "$installation" "$evil/keep.txt" "$path"
        for command in --uninstall-product --verify-product; do
            run_tool "$command" Evil
            expect_exit 42
            expect_stderr <<<"$refusal"
        done
        expect_protected "$installation $path"
        expect_file "$receipt"
    done <<TABLE
$evil|/etc/passwd|receipt of product 'Evil' names '/etc/passwd', which is not below one of the product's destinations: nothing changed
$evil|/etc//../etc/victim.conf|untrusted receipt '$receipt': not a receipt: entry 1: 'path' is not a plain relative path
/Users/Shared/../../etc|/etc/passwd|untrusted receipt '$receipt': not a receipt: the receipt: 'installationPath' is not a plain absolute path
TABLE

    # A receipt whose installation path is a system folder names the
    # system's files as its own only by their identity: a file with the size
    # and time recorded but another inode is not the one placed, and stays.
    write_receipt Evil /etc "/etc/victim.conf@other"
    run_tool --verify-product Evil
    expect_exit 40
    expect_stdout_line "replaced by another file: /etc/victim.conf"
    run_tool --uninstall-product Evil
    expect_exit 0
    expect_stderr <<<"kept '/etc/victim.conf': it was replaced by another file since it was installed"
    expect_protected "a system file of another identity"
}

case_untrusted_receipts_are_refused() {
    add_local_users
    make_alpha
    install_alpha
    expect_exit 0
    local receipt
    receipt=$(receipt_of "Alpha Keys")
    cp -p "$receipt" "$E2E/receipt.json"
    write_receipt Beta "/Library/Application Support/Quillmoor/Beta"
    # Each line: how the receipt is spoiled, then the reason given.
    while IFS='|' read -r spoil reason; do
        rm -f "$receipt"
        cp -p "$E2E/receipt.json" "$receipt"
        eval "$spoil"
        for command in --verify-product --uninstall-product; do
            run_tool "$command" "Alpha Keys"
            expect_exit 42
            expect_stderr <<<"untrusted receipt '$receipt': $reason"
        done
        # Listing reports it and goes on with the others.
        run_tool --list-products
        expect_exit 0
        expect_stderr <<<"skipped untrusted receipt '$receipt': $reason"
        expect_stdout_line "$(printf 'Beta\t/Library/Application Support/Quillmoor/Beta\t2026-12-17T00:00:00Z\t0 entries\t0 bytes')"
        expect_file "$VST3/Alpha Keys.vst3/Contents/Info.plist"
    done <<'TABLE'
chown alice "$receipt"|it is not root's
chmod 666 "$receipt"|others may write it
ln "$receipt" /Library/hardlink|it has more than one name
rm "$receipt"; ln -s /var/tmp/e2e/receipt.json "$receipt"|it is a symbolic link
printf '{"format":"stowhand-receipt","formatVersion":1}' >"$receipt"|not a receipt: format version 1, this tool reads 2
sed -i 's/"formatVersion":2,/"formatVersion":2,,/' "$receipt"|invalid JSON at byte 47: expected a member name
sed -i 's/"kind":"file"/"kind":"file","extra":1/' "$receipt"|not a receipt: entry 3 has an unknown member 'extra'
TABLE
    rm -f /Library/hardlink "$receipt"
    cp -p "$E2E/receipt.json" "$receipt"

    # A receipt folder that a user owns is not trusted: the commands refuse,
    # and so does an install (no journal, no change): nothing moves.
    chown alice "$RECEIPTS"
    run_tool --uninstall-product "Alpha Keys"
    expect_exit 42
    expect_stderr <<<"untrusted receipt folder '$RECEIPTS': it is not root's"
    expect_file "$VST3/Alpha Keys.vst3/Contents/Info.plist"
    make_alpha
    install_alpha
    expect_exit 1
    expect_stderr <<ERR
Cannot install product 'Alpha Keys' without its journal: untrusted receipt folder '$RECEIPTS': it is not root's
ERR
    expect_file "$PRODUCTS/Alpha/VST3/Alpha Keys.vst3/Contents/Info.plist"
}
