# The demo: installs the sample product "Alpha Keys" (samples/fixtures) with
# the real tool inside a throw-away sandbox, then shows where every file
# landed and that its plug-in bundles arrived whole (tests/e2e/seal). Run
# through scripts/demo.sh.

show_tree() {
    echo
    echo "== $1"
    if [ -d "$1" ]; then
        tree_of "$1" | sed 's/^/   /'
    else
        echo "   (absent)"
    fi
}

case_demo() {
    local product="/var/tmp/Downloads/Alpha Keys"
    local installation="/Library/Application Support/Quillmoor/Alpha Keys"
    local shared="/Users/Shared/Quillmoor/Alpha Keys"
    mkdir -p "$(dirname "$product")"
    cp -a "/opt/stowhand/tests/fixtures/Alpha Keys" "$product"
    # What a Mac has: the Native Instruments service-center folder, an old
    # installation to be replaced, and a user logged in at the screen.
    mkdir -p "/Library/Application Support/Native Instruments/Service Center"
    mkdir -p "$installation/Old Version" && echo old >"$installation/Old Version/old.txt"
    chown daemon /dev/console

    show_tree "$product"
    # First a look at what the installation will do: nothing changes.
    echo
    echo "== stowhand --dry-run --install-products \"$product|Alpha Keys\" \\"
    echo "       --installationPath \"$installation\" \\"
    echo "       --sharedUserPath \"$shared/Content\" --blobPath \"$shared/Content\""
    run_tool_shown --dry-run --install-products "$product|Alpha Keys" \
        --installationPath "$installation" --sharedUserPath "$shared/Content" \
        --blobPath "$shared/Content"
    echo "(exit code $STATUS)"
    expect_exit 0
    expect_file "$installation/Old Version/old.txt" $'old\n'
    expect_absent "$shared"
    [ -z "$(standin_calls)" ] || fail "the dry run started a platform tool"
    pass
    echo "   (after the dry run: the product, the old installation and the shared folder are as they were)"

    # Then the installation, watched through its progress lines.
    echo
    echo "== stowhand --progress --install-products \"$product|Alpha Keys\" \\"
    echo "       --installationPath \"$installation\" \\"
    echo "       --sharedUserPath \"$shared/Content\" --blobPath \"$shared/Content\""
    run_tool_shown --progress --install-products "$product|Alpha Keys" \
        --installationPath "$installation" --sharedUserPath "$shared/Content" \
        --blobPath "$shared/Content"
    echo "(exit code $STATUS)"
    expect_exit 0

    show_tree "$product"
    for destination in \
        "/Library/Audio/Plug-Ins/VST/Quillmoor" \
        "/Library/Audio/Plug-Ins/VST3" \
        "/Library/Audio/Plug-Ins/Components" \
        "/Library/Application Support/Avid/Audio/Plug-Ins" \
        "$shared" \
        "/Library/Application Support/Native Instruments/Service Center" \
        "/Users/Shared/NI Resources" \
        "/Library/Preferences" \
        "$installation"; do
        show_tree "$destination"
    done
    # The plug-in bundles are what their seals list: every file byte for
    # byte, the embedded framework's links with their text, nothing else.
    echo
    echo "== the plug-in bundles against their seals (Contents/_CodeSignature/CodeResources)"
    for bundle in "/Library/Audio/Plug-Ins/VST3/Alpha Keys.vst3" \
        "/Library/Audio/Plug-Ins/Components/Alpha Keys.component"; do
        expect_sealed "$bundle"
        echo "   $bundle: whole, $(grep -c '<key>sha256</key>' "$bundle/Contents/_CodeSignature/CodeResources") files and $(grep -c '<key>symlink</key>' "$bundle/Contents/_CodeSignature/CodeResources") links as sealed"
    done
    echo
    echo "== ownership of the shared folder"
    (cd "$shared" && find . -printf '   %M %u:%g %p\n' | LC_ALL=C sort -k3)
    echo
    echo "== platform tools the tool started (as logged by the stand-ins)"
    standin_calls | sed 's/^/   /'
    expect_absent "$product"
    echo
}
