# The install-products command: where every piece of a product lands, the
# errors and their exit codes, moves across volumes, ownership repair.

PRODUCTS=/var/tmp/products
SERVICE_CENTER="/Library/Application Support/Native Instruments/Service Center"
VST2="/Library/Audio/Plug-Ins/VST/Quillmoor"
VST3=/Library/Audio/Plug-Ins/VST3
COMPONENTS=/Library/Audio/Plug-Ins/Components
AAX="/Library/Application Support/Avid/Audio/Plug-Ins"
NKS_DB="/Users/Shared/NI Resources/dist_database/Quillmoor"
NKS_IMAGE="/Users/Shared/NI Resources/image/Quillmoor"
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Users/Shared/Quillmoor/Alpha Keys Content"

# An unpacked product with every kind of content, named "Alpha Keys".
make_product() {
    local product=$1
    make_files "$product" \
        "VST/Alpha Keys.vst/Contents/Info.plist" \
        "VST/Alpha Keys.vst/Contents/MacOS/Alpha Keys" \
        "VST3/Alpha Keys.vst3/Contents/Info.plist" \
        "VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys" \
        "VST3/Alpha Keys.vst3/Contents/Resources/b.blob" \
        "AU/Alpha Keys.component/Contents/Info.plist" \
        "AU/Alpha Keys.component/Contents/MacOS/Alpha Keys" \
        "AAX/Alpha Keys.aaxplugin/Contents/Info.plist" \
        "AAX/Alpha Keys.aaxplugin/Contents/x86_64/Alpha Keys" \
        "Samples/Grand/a.blob" \
        "Samples/Grand/notes.txt" \
        "Samples/.blob" \
        "NKS_Resources/Alpha Keys.xml" \
        "NKS_Resources/dist_database/products.db" \
        "NKS_Resources/dist_database/presets/p1.db" \
        "NKS_Resources/image/artwork.png" \
        "NKS_Resources/NKS/Presets/Soft.nksf" \
        "NKS_Resources/com.quillmoor.alphakeys.plist" \
        "NKS_Resources/extra/com.quillmoor.extra.plist" \
        "NKS_Resources/readme.txt" \
        "Documentation/Manual.pdf" \
        "License.txt"
    ln -s "Contents/MacOS/Alpha Keys" "$product/VST3/Alpha Keys.vst3/binary"
    mkdir -p "$product/Documentation/Empty"
}

# Owner, group and mode of a folder and everything below it, one line each
# ("user:group mode relative-path", "." for the folder), must be the lines
# on standard input.
expect_modes() {
    (cd "$1" && find . -printf '%u:%g %m %P\n' | sed 's/ $/ ./' | LC_ALL=C sort -k3) >"$E2E/actual"
    compare_with_input "owners and modes below $1" < <(LC_ALL=C sort -k3)
}

install_alpha() {
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        --sharedUserPath "$CONTENT/Library" --blobPath "$CONTENT" "$@"
}

case_full_product_lands_everywhere() {
    make_product "$PRODUCTS/Alpha"
    mkdir -p "$SERVICE_CENTER"
    install_alpha
    expect_exit 0
    expect_stdout <<OUT
--install-products...
Setting ownership to user: root for: $CONTENT
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_stderr </dev/null
    expect_absent "$PRODUCTS/Alpha"
    expect_tree "$VST2" <<'OUT'
d Alpha Keys.vst
d Alpha Keys.vst/Contents
d Alpha Keys.vst/Contents/MacOS
f Alpha Keys.vst/Contents/Info.plist
f Alpha Keys.vst/Contents/MacOS/Alpha Keys
OUT
    expect_tree "$VST3" <<'OUT'
d Alpha Keys.vst3
d Alpha Keys.vst3/Contents
d Alpha Keys.vst3/Contents/MacOS
f Alpha Keys.vst3/Contents/Info.plist
f Alpha Keys.vst3/Contents/MacOS/Alpha Keys
l Alpha Keys.vst3/binary -> Contents/MacOS/Alpha Keys
OUT
    expect_tree "$COMPONENTS" <<'OUT'
d Alpha Keys.component
d Alpha Keys.component/Contents
d Alpha Keys.component/Contents/MacOS
f Alpha Keys.component/Contents/Info.plist
f Alpha Keys.component/Contents/MacOS/Alpha Keys
OUT
    expect_tree "$AAX" <<'OUT'
d Alpha Keys.aaxplugin
d Alpha Keys.aaxplugin/Contents
d Alpha Keys.aaxplugin/Contents/x86_64
f Alpha Keys.aaxplugin/Contents/Info.plist
f Alpha Keys.aaxplugin/Contents/x86_64/Alpha Keys
OUT
    # The content step runs before the VST3 step: the bundle's blob goes too.
    expect_tree "$CONTENT" <<'OUT'
d Samples
d Samples/Grand
d VST3
d VST3/Alpha Keys.vst3
d VST3/Alpha Keys.vst3/Contents
d VST3/Alpha Keys.vst3/Contents/Resources
f Samples/Grand/a.blob
f VST3/Alpha Keys.vst3/Contents/Resources/b.blob
OUT
    expect_file "$CONTENT/Samples/Grand/a.blob" "Samples/Grand/a.blob"
    expect_tree "$SERVICE_CENTER" <<'OUT'
f Alpha Keys.xml
OUT
    expect_tree "$NKS_DB" <<'OUT'
d Alpha Keys
d Alpha Keys/presets
f Alpha Keys/presets/p1.db
f Alpha Keys/products.db
OUT
    expect_tree "$NKS_IMAGE" <<'OUT'
d Alpha Keys
f Alpha Keys/artwork.png
OUT
    expect_tree /Library/Preferences <<'OUT'
d extra
f com.quillmoor.alphakeys.plist
f extra/com.quillmoor.extra.plist
OUT
    expect_file /Library/Preferences/com.quillmoor.alphakeys.plist \
        "NKS_Resources/com.quillmoor.alphakeys.plist"
    # The rest, with the NKS content; the readme of NKS_Resources is dropped
    # and empty folders are not carried over.
    expect_tree "$INSTALL" <<'OUT'
d Documentation
d NKS
d NKS/Presets
d Samples
d Samples/Grand
f Documentation/Manual.pdf
f License.txt
f NKS/Presets/Soft.nksf
f Samples/.blob
f Samples/Grand/notes.txt
OUT
    expect_file "$INSTALL/License.txt" "License.txt"
    expect_calls <<<"stat -f %Su /dev/console"
    # Handed over in place of chown, chmod and find: group staff, group
    # access everywhere, set-group-ID on folders.
    expect_modes "$CONTENT" <<'OUT'
root:staff 2775 .
root:staff 2775 Samples
root:staff 2775 Samples/Grand
root:staff 674 Samples/Grand/a.blob
root:staff 2775 VST3
root:staff 2775 VST3/Alpha Keys.vst3
root:staff 2775 VST3/Alpha Keys.vst3/Contents
root:staff 2775 VST3/Alpha Keys.vst3/Contents/Resources
root:staff 674 VST3/Alpha Keys.vst3/Contents/Resources/b.blob
OUT
}

# Which plug-in folders a selection fills, and where unselected formats go.
case_plugin_format_selection() {
    local formats expected
    mkdir -p "$SERVICE_CENTER"
    while IFS='=' read -r formats expected; do
        rm -rf /Library/Audio/Plug-Ins/* "/Library/Application Support/Avid"
        make_product "$PRODUCTS/Alpha"
        run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
            --pluginFormats "$formats"
        expect_exit 0
        local made="" folder
        for folder in VST/Quillmoor VST3 Components; do
            [ -d "/Library/Audio/Plug-Ins/$folder" ] && made+="$folder "
        done
        [ -d "$AAX" ] && made+="AAX "
        local installed
        installed=$(cd "$INSTALL" && ls -d VST AU AAX VST3 2>/dev/null | tr '\n' ' ')
        [ "$made|$installed" = "$expected" ] ||
            fail "--pluginFormats '$formats': made '$made', left in installation path '$installed'; expected '$expected'"
        pass
        expect_absent "$PRODUCTS/Alpha"
    done <<'TABLE'
vst3=VST3 |AAX AU VST 
vst2_au=VST/Quillmoor Components |AAX VST3 
vst3_au=VST3 Components |AAX VST 
AU_VST3=|AAX AU VST VST3 
=|AAX AU VST VST3 
aax, vst2=VST/Quillmoor AAX |AU VST3 
TABLE
    # The bundle lands whole wherever it goes.
    expect_file "$INSTALL/VST3/Alpha Keys.vst3/Contents/Info.plist" \
        "VST3/Alpha Keys.vst3/Contents/Info.plist"
}

case_only_vst3_and_documentation() {
    make_files "$PRODUCTS/Beta" "VST3/Beta.vst3/Contents/Info.plist" "Documentation/Guide.pdf"
    run_tool --install-products "$PRODUCTS/Beta|Beta" --installationPath "$INSTALL"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Installation of zips finished with code 0
OUT
    expect_tree "$VST3" <<'OUT'
d Beta.vst3
d Beta.vst3/Contents
f Beta.vst3/Contents/Info.plist
OUT
    expect_empty_dir "$VST2"
    expect_empty_dir "$COMPONENTS"
    expect_empty_dir "$AAX"
    expect_tree "$INSTALL" <<'OUT'
d Documentation
f Documentation/Guide.pdf
OUT
    expect_absent "$PRODUCTS/Beta"
    expect_absent "/Users/Shared/NI Resources"
    expect_calls </dev/null
}

case_merges_into_existing_destinations() {
    make_product "$PRODUCTS/Alpha"
    mkdir -p "$SERVICE_CENTER"
    make_files "$VST3" "Other.vst3/Contents/Info.plist" "Alpha Keys.vst3/Contents/Old.txt"
    printf 'old' >"$VST3/Alpha Keys.vst3/Contents/Info.plist"
    printf 'old' >"$SERVICE_CENTER/Alpha Keys.xml"
    make_files "$SERVICE_CENTER" "Other.xml"
    make_files "$INSTALL" "Old/file.txt"
    make_files "$CONTENT" "Other/o.blob"
    install_alpha
    expect_exit 0
    expect_file "$VST3/Alpha Keys.vst3/Contents/Info.plist" "VST3/Alpha Keys.vst3/Contents/Info.plist"
    # A bundle is replaced whole: a file only the installed one had is gone.
    expect_absent "$VST3/Alpha Keys.vst3/Contents/Old.txt"
    expect_file "$VST3/Other.vst3/Contents/Info.plist" "Other.vst3/Contents/Info.plist"
    expect_file "$SERVICE_CENTER/Alpha Keys.xml" "NKS_Resources/Alpha Keys.xml"
    expect_file "$SERVICE_CENTER/Other.xml" "Other.xml"
    expect_file "$CONTENT/Other/o.blob" "Other/o.blob"
    expect_file "$CONTENT/Samples/Grand/a.blob" "Samples/Grand/a.blob"
    # The installation path is replaced, not merged.
    expect_absent "$INSTALL/Old"
    expect_file "$INSTALL/License.txt" "License.txt"
}

case_two_products_share_the_installation_path() {
    make_files "$PRODUCTS/One" "one.txt" "VST3/One.vst3/Contents/Info.plist"
    make_files "$PRODUCTS/Two" "two.txt" "VST3/Two.vst3/Contents/Info.plist"
    run_tool --install-products "$PRODUCTS/One|One|$PRODUCTS/Two|Two|" --installationPath "$INSTALL"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Installation of zips finished with code 0
OUT
    expect_tree "$INSTALL" <<<"f two.txt"
    expect_dir "$VST3/One.vst3"
    expect_dir "$VST3/Two.vst3"
}

case_product_list_edge_cases() {
    # An odd number of items, also the bare option (value "true").
    make_files "$PRODUCTS/Alpha" "a.txt"
    for value in "$PRODUCTS/Alpha|Alpha|$PRODUCTS/Alpha" "--installationPath"; do
        if [ "$value" = --installationPath ]; then
            run_tool --installationPath "$INSTALL" --install-products
        else
            run_tool --install-products "$value" --installationPath "$INSTALL"
        fi
        expect_exit 1
        expect_stdout <<<"--install-products..."
        expect_stderr <<<"Invalid number of product arguments"
        expect_file "$PRODUCTS/Alpha/a.txt" "a.txt"
        expect_absent "$INSTALL"
    done

    # An empty first item skips its pair without a word.
    run_tool --install-products "|Ghost|$PRODUCTS/Alpha|Alpha" --installationPath "$INSTALL"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Installation of zips finished with code 0
OUT
    expect_tree "$INSTALL" <<<"f a.txt"

    # Every pair skipped: the closing line still comes.
    run_tool --install-products "|Ghost" --installationPath "$INSTALL"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Installation of zips finished with code 0
OUT
    expect_stderr </dev/null
}

case_missing_second_folder_stops_after_the_first() {
    make_files "$PRODUCTS/One" "one.txt"
    run_tool --install-products "$PRODUCTS/One|One|$PRODUCTS/Missing|Two" --installationPath "$INSTALL"
    expect_exit 1
    expect_stdout <<<"--install-products..."
    expect_stderr <<<"directory '$PRODUCTS/Missing' does not exist"
    expect_tree "$INSTALL" <<<"f one.txt"
}

# A product folder must be a folder (or a link to one). A file at its path,
# or one written "FILE/", is none: the run ends before anything changes, and
# the file stays (it used to be removed as the emptied product folder, the
# run reporting success).
case_a_file_is_no_product_folder() {
    make_files "$PRODUCTS" "file"
    ln -s "$PRODUCTS/file" "$PRODUCTS/link"
    make_files "$INSTALL" "old.txt"
    local folder
    for folder in "$PRODUCTS/file" "$PRODUCTS/file/" "$PRODUCTS/link" "$PRODUCTS/link/"; do
        run_tool --install-products "$folder|Alpha Keys" --installationPath "$INSTALL"
        expect_exit 1
        expect_stdout <<<"--install-products..."
        expect_stderr <<<"directory '$folder' does not exist"
        expect_file "$PRODUCTS/file" "file"
        expect_link "$PRODUCTS/link" "$PRODUCTS/file"
        expect_tree "$INSTALL" <<<"f old.txt"
    done
}

case_installation_path_errors() {
    make_product "$PRODUCTS/Alpha"
    mkdir -p "$SERVICE_CENTER"

    # A file at the installation path: nothing changes.
    make_files "$(dirname "$INSTALL")" "Alpha Keys"
    install_alpha
    expect_exit 1
    expect_stdout <<<"--install-products..."
    expect_stderr <<<"Installation path exists but is not a directory"
    expect_file "$INSTALL" "Alpha Keys"
    expect_file "$PRODUCTS/Alpha/VST3/Alpha Keys.vst3/Contents/Info.plist"
    expect_absent "$VST3/Alpha Keys.vst3"

    # No installation path at all: the empty path cannot be created.
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys"
    expect_exit 1
    expect_stderr <<<"failed to create directory '': No such file or directory"
    expect_file "$PRODUCTS/Alpha/NKS_Resources/Alpha Keys.xml"

    # A folder that cannot be made for another reason than permission.
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL/sub"
    expect_exit 1
    expect_stderr <<<"failed to create directory '$INSTALL/sub': Not a directory"
    expect_file "$PRODUCTS/Alpha/License.txt"
}

# The file-system root is never emptied, however it is spelled.
case_installation_path_root_is_refused() {
    make_files "$PRODUCTS/Alpha" "a.txt"
    ln -s / /var/root-link
    for path in / // /. /var/.. /var/root-link /var/root-link/; do
        run_tool --install-products "$PRODUCTS/Alpha|Alpha" --installationPath "$path"
        expect_exit 1
        expect_stdout <<<"--install-products..."
        expect_stderr <<<"Installation path '$path' is the file-system root: refusing to empty it"
        expect_file "$PRODUCTS/Alpha/a.txt" "a.txt"
        expect_dir /Library/Preferences
        expect_file /opt/stowhand/tests/case.sh
    done
    expect_link /var/root-link /
}

# "Operation not permitted" from a folder creation ends the run with 30.
case_folder_refused_with_operation_not_permitted() {
    make_product "$PRODUCTS/Alpha"
    mkdir -p "$SERVICE_CENTER"
    # The VST3 folder may not get new entries.
    mkdir -p "$VST3"
    chattr +i "$VST3"
    install_alpha
    chattr -i "$VST3"
    expect_exit 30
    [[ "$(cat "$E2E/stderr")" =~ ^"failed to create directory '$VST3/Alpha Keys.vst3"(/Contents(/MacOS)?)?"': Operation not permitted"$ ]] ||
        fail "standard error is '$(cat "$E2E/stderr")'"
    pass
    # Steps before the VST3 step are done, the rest waits in the product.
    expect_file "$VST2/Alpha Keys.vst/Contents/Info.plist"
    expect_file "$CONTENT/Samples/Grand/a.blob"
    expect_file "$PRODUCTS/Alpha/VST3/Alpha Keys.vst3/Contents/Info.plist"
    expect_file "$PRODUCTS/Alpha/AU/Alpha Keys.component/Contents/Info.plist"
    expect_no_stdout_line "Installation of zips finished with code 0"

    # The same refusal for the installation path itself.
    mkdir -p "/Library/Application Support/Quillmoor"
    rm -rf "$INSTALL"
    chattr +i "/Library/Application Support/Quillmoor"
    install_alpha
    chattr -i "/Library/Application Support/Quillmoor"
    expect_exit 30
    expect_stderr <<<"failed to create directory '$INSTALL': Operation not permitted"
}

case_copy_and_rename_failures() {
    make_product "$PRODUCTS/Alpha"
    # No service-center folder: the rename fails after step 1.
    make_files "$INSTALL" "Old.txt"
    install_alpha
    expect_exit 1
    grep -q "No such file or directory" "$E2E/stderr" || fail "rename error is '$(cat "$E2E/stderr")'"
    pass
    expect_empty_dir "$INSTALL"
    expect_file "$PRODUCTS/Alpha/NKS_Resources/Alpha Keys.xml"

    # A folder standing where a file must go inside an installed bundle no
    # longer stops the install: the bundle is replaced whole (BundleExchange.h).
    # TODO: the copy failure "Is a directory" wants a fixture outside bundles.
    mkdir -p "$SERVICE_CENTER" "$VST3/Alpha Keys.vst3/Contents/Info.plist"
    install_alpha
    expect_exit 0
    [ -f "$VST3/Alpha Keys.vst3/Contents/Info.plist" ] || fail "the bundle was not replaced whole"
    [ -z "$(find "$VST3" -name '.stowhand-*')" ] || fail "a temporary entry was left"
    pass
}

# A folder that cannot be removed ends the run with the library's error, 1.
case_removal_failure() {
    make_files "$PRODUCTS/Alpha" "AU/Alpha Keys.component/Contents/Info.plist"
    mkfifo "$PRODUCTS/Alpha/AU/Alpha Keys.component/pipe"
    chattr +i "$PRODUCTS/Alpha/AU/Alpha Keys.component"
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL"
    chattr -i "$PRODUCTS/Alpha/AU/Alpha Keys.component"
    expect_exit 1
    # "Operation not permitted" gives 1 outside a folder creation.
    expect_stderr <<<"failed to delete '$PRODUCTS/Alpha/AU/Alpha Keys.component/pipe': Operation not permitted"
    expect_file "$COMPONENTS/Alpha Keys.component/Contents/Info.plist"
}

# A product on another volume is copied, links recreated as links.
case_moves_across_volumes() {
    mount_tmpfs /Volumes/Download
    make_product /Volumes/Download/Alpha
    # A link inside a bundle stays inside it (a link leading out is refused).
    ln -s ../Info.plist "/Volumes/Download/Alpha/VST3/Alpha Keys.vst3/Contents/Resources/License"
    head -c 3000000 /dev/urandom >/Volumes/Download/Alpha/Samples/Grand/big.blob
    cp /Volumes/Download/Alpha/Samples/Grand/big.blob /var/tmp/big.blob
    chmod 0640 /Volumes/Download/Alpha/License.txt
    mkdir -p "$SERVICE_CENTER"

    # The service-center file goes by a single rename, which another volume
    # refuses: the library's error ends the run after step 1.
    make_files "$INSTALL" "Old.txt"
    run_tool --install-products "/Volumes/Download/Alpha|Alpha Keys" --installationPath "$INSTALL"
    expect_exit 1
    grep -q "Invalid cross-device link" "$E2E/stderr" || fail "rename error is '$(cat "$E2E/stderr")'"
    pass
    expect_empty_dir "$INSTALL"
    expect_file "/Volumes/Download/Alpha/NKS_Resources/Alpha Keys.xml"

    # Everything else crosses by copy.
    rm "/Volumes/Download/Alpha/NKS_Resources/Alpha Keys.xml"
    run_tool --install-products "/Volumes/Download/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT"
    expect_exit 0
    expect_stderr </dev/null
    expect_tree "$VST3" <<'OUT'
d Alpha Keys.vst3
d Alpha Keys.vst3/Contents
d Alpha Keys.vst3/Contents/MacOS
d Alpha Keys.vst3/Contents/Resources
f Alpha Keys.vst3/Contents/Info.plist
f Alpha Keys.vst3/Contents/MacOS/Alpha Keys
l Alpha Keys.vst3/Contents/Resources/License -> ../Info.plist
l Alpha Keys.vst3/binary -> Contents/MacOS/Alpha Keys
OUT
    expect_file "$VST3/Alpha Keys.vst3/Contents/Info.plist" "VST3/Alpha Keys.vst3/Contents/Info.plist"
    cmp -s /var/tmp/big.blob "$CONTENT/Samples/Grand/big.blob" || fail "big.blob differs"
    pass
    [ "$(stat -c %a "$INSTALL/License.txt")" = 640 ] || fail "mode of License.txt not kept"
    pass
    expect_file "/Library/Preferences/com.quillmoor.alphakeys.plist"
    expect_absent /Volumes/Download/Alpha
    [ -z "$(find /Library /Users -name '.stowhand-copy.*')" ] || fail "a temporary file was left"
    pass
}

# A product of many folders crosses volumes within any open-file limit: the
# copies waiting for their sync hold a descriptor of each folder they came
# from, as many as the limit allows, and the tool raises a low soft limit
# itself (the hard one it cannot).
case_many_folders_across_volumes_within_the_open_file_limit() {
    mount_tmpfs /Volumes/Download
    local names=() i limit files
    for ((i = 0; i < 600; i++)); do names+=("Samples/Set $i/preset.nksf"); done
    for limit in -n -Sn; do
        make_files /Volumes/Download/Alpha "${names[@]}"
        STATUS=0
        (ulimit "$limit" 256 && exec "$STOWHAND" --install-products "/Volumes/Download/Alpha|Alpha Keys" \
            --installationPath "$INSTALL" --pluginFormats "") >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
        expect_exit 0
        expect_stderr </dev/null
        files=$(find "$INSTALL/Samples" -type f | wc -l)
        [ "$files" = 600 ] || fail "ulimit $limit 256: $files of 600 files arrived"
        pass
        expect_absent /Volumes/Download/Alpha
    done
}

# A target volume too small: the room is checked before anything changes,
# so nothing is copied and the source stays.
case_full_target_volume() {
    mount_tmpfs "$CONTENT" 1m
    make_files "$PRODUCTS/Alpha" "Samples/small.blob" "License.txt"
    make_files "$INSTALL" "Old.txt"
    head -c 3000000 /dev/urandom >"$PRODUCTS/Alpha/Samples/big.blob"
    cp "$PRODUCTS/Alpha/Samples/big.blob" /var/tmp/big.blob
    run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" --pluginFormats ""
    expect_exit 1
    expect_stdout <<<"--install-products..."
    grep -qE "^not enough space on the volume of '$CONTENT' for 'Alpha Keys': [0-9]+ bytes needed, 1048576 available$" \
        "$E2E/stderr" || fail "standard error is '$(cat "$E2E/stderr")'"
    pass
    expect_empty_dir "$CONTENT"
    expect_file "$INSTALL/Old.txt" "Old.txt"
    cmp -s /var/tmp/big.blob "$PRODUCTS/Alpha/Samples/big.blob" || fail "source big.blob changed"
    pass
    expect_file "$PRODUCTS/Alpha/License.txt" "License.txt"
}

# Neither the product folder nor the shared folder may be the root: moving
# every file of the disk, or handing the whole disk to a user, is refused.
case_root_as_product_or_shared_folder_is_refused() {
    make_files "$INSTALL" "kept.txt"
    ln -s / /var/root-link
    for folder in / /var/.. /var/root-link; do
        run_tool --install-products "$folder|Alpha" --installationPath "$INSTALL"
        expect_exit 1
        expect_stdout <<<"--install-products..."
        expect_stderr <<<"Product folder '$folder' is the file-system root: refusing to move it"
        expect_file "$INSTALL/kept.txt" "kept.txt"
        expect_file /opt/stowhand/tests/case.sh
    done

}

# A system folder is never handed over, however the caller spells it; the
# installation itself still succeeds.
case_system_folders_are_never_handed_over() {
    local shared folder
    mkdir -p /Users/Shared/Quillmoor /var/tmp/e2e/outer
    chmod 1777 /Users/Shared
    ln -s /Users /var/tmp/e2e/outer/users-link
    while IFS='=' read -r shared folder; do
        make_files "$PRODUCTS/Alpha" "a.txt"
        SUDO_USER=daemon run_tool --install-products "$PRODUCTS/Alpha|Alpha" \
            --installationPath "$INSTALL" --sharedUserPath "$shared"
        expect_exit 0
        expect_stdout <<OUT
--install-products...
Setting ownership to user: daemon for: $folder
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
        expect_stderr <<<"not handing over '$folder': it is a system folder"
    done <<'TABLE'
/Users=/
/Users/Shared/Content=/Users/Shared
/Library/Content=/Library
/Users/Shared/Quillmoor/../Content=/Users/Shared/Quillmoor/..
/var/tmp/e2e/outer/users-link/Shared/=/var/tmp/e2e/outer/users-link/Shared
/Users/alice/Content=/Users/alice
TABLE
    [ "$(stat -c '%U:%G %a' /Users/Shared)" = "root:root 1777" ] ||
        fail "/Users/Shared is $(stat -c '%U:%G %a' /Users/Shared)"
    [ "$(stat -c '%U:%G %a' /Users/Shared/Quillmoor)" = "root:root 755" ] ||
        fail "/Users/Shared/Quillmoor is $(stat -c '%U:%G %a' /Users/Shared/Quillmoor)"
    pass
    expect_calls </dev/null
}

# A relative shared folder whose name begins with '-' is a folder like any
# other.
case_shared_folder_named_like_an_option() {
    make_files "$PRODUCTS/Alpha" "a.txt"
    cd /var/tmp/e2e || fail "cd"
    # A folder daemon may write, as /var/tmp is on macOS.
    chmod 1777 /var/tmp/e2e
    SUDO_USER=daemon run_tool --install-products "$PRODUCTS/Alpha|Alpha" \
        --installationPath "$INSTALL" --sharedUserPath "-delete/Content"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Setting ownership to user: daemon for: -delete
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_calls </dev/null
    expect_modes /var/tmp/e2e/-delete <<<"daemon:staff 2775 ."
    expect_file "$INSTALL/a.txt" "a.txt"
}

case_ownership_with_sudo_user() {
    make_files "$PRODUCTS/Alpha" "a.txt"
    make_files "/Users/Shared/NI Resources/Quillmoor/Old" "old.txt"
    chmod 0600 "/Users/Shared/NI Resources/Quillmoor/Old/old.txt"
    # An earlier install made the folders; they are root's leftovers.
    record_made_folders "/Users/Shared/NI Resources" "/Users/Shared/NI Resources/Quillmoor"
    SUDO_USER=daemon run_tool --install-products "$PRODUCTS/Alpha|Alpha" \
        --installationPath "$INSTALL" --sharedUserPath "/Users/Shared/NI Resources/Quillmoor/Content"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Setting ownership to user: daemon for: /Users/Shared/NI Resources/Quillmoor
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_calls </dev/null
    [ "$(stat -c '%U:%G %a' "/Users/Shared/NI Resources/Quillmoor/Old")" = "daemon:staff 2775" ] ||
        fail "folder is $(stat -c '%U:%G %a' "/Users/Shared/NI Resources/Quillmoor/Old")"
    pass
    [ "$(stat -c '%U:%G %a' "/Users/Shared/NI Resources/Quillmoor/Old/old.txt")" = "daemon:staff 670" ] ||
        fail "file is $(stat -c '%U:%G %a' "/Users/Shared/NI Resources/Quillmoor/Old/old.txt")"
    pass
}

case_ownership_from_the_console_owner() {
    make_files "$PRODUCTS/Alpha" "a.txt"
    chown daemon /dev/console
    # An empty SUDO_USER counts as none; a trailing separator names the folder itself.
    SUDO_USER= run_tool --install-products "$PRODUCTS/Alpha|Alpha" \
        --installationPath "$INSTALL" --sharedUserPath '/Users/Shared/Ex "ample" $HOME/'
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Setting ownership to user: daemon for: /Users/Shared/Ex "ample" $HOME
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_calls <<<"stat -f %Su /dev/console"
    expect_modes '/Users/Shared/Ex "ample" $HOME' <<<"daemon:staff 2775 ."
}

case_ownership_without_a_user() {
    make_files "$PRODUCTS/Alpha" "a.txt"
    standin_set stat exit 1
    run_tool --install-products "$PRODUCTS/Alpha|Alpha" \
        --installationPath "$INSTALL" --sharedUserPath "/Users/Shared/Quillmoor/Content"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Warning: Could not determine actual user, using group-only permissions for: /Users/Shared/Quillmoor
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_calls <<<"stat -f %Su /dev/console"
    expect_modes /Users/Shared/Quillmoor <<<"root:staff 2775 ."
}

# A user the system does not know changes nothing, as a failing chown would.
case_unknown_user_changes_nothing() {
    make_files "$PRODUCTS/Alpha" "a.txt"
    make_files /Users/Shared/Quillmoor "old.txt"
    SUDO_USER=nobody-here run_tool --install-products "$PRODUCTS/Alpha|Alpha" \
        --installationPath "$INSTALL" --sharedUserPath "/Users/Shared/Quillmoor/Content"
    expect_exit 0
    expect_stdout <<'OUT'
--install-products...
Setting ownership to user: nobody-here for: /Users/Shared/Quillmoor
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    expect_stderr <<<"not handing over '/Users/Shared/Quillmoor': unknown user 'nobody-here'"
    expect_modes /Users/Shared/Quillmoor <<'OUT'
root:root 755 .
root:root 644 old.txt
OUT
}

# A content folder at or inside the installation path is made in the
# installation folder made anew, never in the one the install emptied.
case_content_folder_inside_the_installation_path() {
    local content
    for content in "$INSTALL/Content" "$INSTALL"; do
        make_files "$PRODUCTS/Alpha" "Samples/a.blob" "License.txt"
        make_files "$INSTALL" "Content/old.blob" "Old.txt"
        run_tool --install-products "$PRODUCTS/Alpha|Alpha Keys" --installationPath "$INSTALL" \
            --blobPath "$content"
        expect_exit 0
        expect_stderr </dev/null
        expect_file "$content/Samples/a.blob" "Samples/a.blob"
        expect_file "$INSTALL/License.txt" "License.txt"
        expect_absent "$INSTALL/Old.txt"
        expect_absent "$INSTALL/Content/old.blob"
        expect_absent "$PRODUCTS/Alpha"
    done
}
