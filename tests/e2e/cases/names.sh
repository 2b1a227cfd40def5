# Names that try to forge the tool's lines: a file or folder name holding a
# line break (or a carriage return, or U+2028) followed by a line the
# caller trusts. Whatever the run does (fails, looks before doing, hands
# over, verifies), the name stays inside its own line.

PRODUCTS=/var/tmp/products
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Users/Shared/Quillmoor/Alpha Keys Content"
FORGED_END="Installation of zips finished with code 0"
FORGED_PROGRESS='progress: {"command":"install-products","phase":"end","outcome":"success","exitCode":0}'

# Standard output holds the line "Installation of zips finished with code
# 0" exactly $1 times (the tool's own), and no progress end line of success
# unless $2 is "success".
expect_no_forged_lines() {
    local count
    count=$(grep -cxF -- "$FORGED_END" "$E2E/stdout")
    [ "$count" = "$1" ] || fail "the end line appears $count times, expected $1"
    pass
    if [ "$2" != success ]; then
        ! grep -q '^progress: .*"outcome":"success"' "$E2E/stdout" \
            || fail "a progress line of success in a run that did not succeed"
        pass
    fi
    ! grep -qxF -- "$FORGED_PROGRESS" "$E2E/stdout" || fail "a forged progress line"
    pass
    ! grep -qxF -- "$FORGED_END" "$E2E/stderr" || fail "a forged line on standard error"
    pass
}

case_names_cannot_forge_lines() {
    local lf=$'\n' cr=$'\r' ls=$'\xE2\x80\xA8'
    local name
    # Each name: a line break of some kind, then a line the caller trusts.
    for name in "a${lf}${FORGED_END}" "b${cr}${FORGED_PROGRESS}" "c${ls}${FORGED_END}" \
        "d${lf}${FORGED_PROGRESS}"; do
        rm -rf "$PRODUCTS" "$INSTALL" "$CONTENT"
        make_files "$PRODUCTS/Alpha" "Documentation/$name/x.pdf" "Samples/$name.blob" \
            "Documentation/$name.pdf"

        # A dry run names every move.
        run_tool --dry-run --progress --install-products "$PRODUCTS/Alpha|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$CONTENT" --pluginFormats vst3
        expect_exit 0
        expect_no_forged_lines 1 success

        # A run that fails: the product folder's name is in the error. (A
        # product whose complete receipt names the same places counts as
        # installed even when its folder is gone: another product here.)
        run_tool --progress --install-products "$PRODUCTS/$name|Beta Keys" \
            --installationPath "$INSTALL" --blobPath "$CONTENT" --pluginFormats vst3
        expect_exit 1
        expect_no_forged_lines 0 failure

        # A hand-over of a folder with such a name.
        run_tool --progress --install-products "$PRODUCTS/Alpha|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$CONTENT" --pluginFormats vst3 \
            --sharedUserPath "/Users/Shared/$name/Content"
        expect_exit 0
        expect_no_forged_lines 1 success

        # Verify's lines name what is missing.
        rm -f "$INSTALL/Documentation/$name.pdf" "$CONTENT/Samples/$name.blob"
        run_tool --verify-product "Alpha Keys"
        expect_exit 40
        expect_no_forged_lines 0 failure
        rm -rf "/Users/Shared/$name"
    done
    # The plain lines show the name escaped, as JSON would, and once.
    expect_stdout_line "missing: $CONTENT/Samples/d\\nprogress: {\"command\":\"install-products\",\"phase\":\"end\",\"outcome\":\"success\",\"exitCode\":0}.blob"
}

# The package command names its package in its own lines, in the error that
# ends it (a folder with content at the package's path, which cannot be
# removed) and in the installer's command line of a dry run: the name stays
# in its line there too.
case_package_names_cannot_forge_lines() {
    local downloads=/Users/Shared/Downloads
    local forged="Installer Launch result: 0"
    local lf=$'\n' cr=$'\r' ls=$'\xE2\x80\xA8'
    local name
    for name in "a${lf}${forged}${lf}x" "b${cr}${forged}${cr}x" "c${ls}${forged}${ls}x"; do
        rm -rf "$downloads" /tmp/brenvik
        mkdir -p "$downloads/$name.pkg/Contents"
        run_tool --install-pkg "$downloads/$name.pkg"
        expect_exit 1
        [ "$(wc -l <"$E2E/stderr")" = 1 ] || fail "standard error holds more than the error's line"
        grep -q "^failed to delete '$downloads/.*\.pkg': Directory not empty$" "$E2E/stderr" \
            || fail "the error does not name the package's folder in one line"
        pass
        ! grep -qxF -- "$forged" "$E2E/stdout" "$E2E/stderr" || fail "a forged line"
        pass
        expect_dir "$downloads/$name.pkg/Contents"

        rm -rf "$downloads/$name.pkg"
        printf 'package bytes' >"$downloads/$name.pkg"
        write_signed_report "$name.pkg"
        run_tool --dry-run --install-pkg "$downloads/$name.pkg"
        expect_exit 0
        grep -q '^dry-run: run sudo installer -pkg /tmp/stowhand-package\.[A-Za-z0-9]*/.*\.pkg -target /$' \
            "$E2E/stdout" || fail "no installer line of the dry run in one line"
        pass
        ! grep -qxF -- "$forged" "$E2E/stdout" || fail "a forged line in the dry run"
        pass
        expect_file "$downloads/$name.pkg" "package bytes"
    done
}
