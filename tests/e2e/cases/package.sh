# The install-package command: classification, signature check, installer
# run through sudo, status files in /tmp/brenvik, and the private copy of the
# package that is both checked and installed.

DOWNLOADS=/Users/Shared/Downloads
PKG=$DOWNLOADS/Product.pkg
SCRATCH=/tmp/brenvik
PRIVATE_PATTERN='/tmp/stowhand-package\.[A-Za-z0-9]{6}'

make_package() {
    mkdir -p "$(dirname "$1")"
    printf '%s' "$2" >"$1"
}

# The standard output of the rejection of path $1, whose item was removed
# ($2 = 1) or not ($2 = 0).
expect_rejection_lines() {
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $1
launchClassicInstallers: skipping dir $1
Nonworking Installer deleted? $2
DEV Envi - allow installers to be not notarized
Install indicator deleted? 1
OUT
}

# A report as the platform prints it for a package signed as required.
signed_report() {
    cat <<EOF
Package "$1":
   Status: signed by a developer certificate issued by Apple for distribution
   Notarization: trusted by the Apple notary service
   Signed with a trusted timestamp on: 2025-03-07 14:05:09 +0000
   Certificate Chain:
    1. Developer ID Installer: QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)
       Expires: 2027-02-01 22:12:15 +0000
       SHA256 Fingerprint:
           B8 67 9C 01 ...
       ------------------------------------------------------------------------
    2. Developer ID Certification Authority
    3. Apple Root CA
EOF
}

# A report with status $2 whose first certificate is $3, for package name $1.
report_with() {
    cat <<EOF
Package "$1":
   Status: $2
   Certificate Chain:
    1. $3
       Expires: 2027-02-01 22:12:15 +0000
    2. Developer ID Certification Authority
    3. Apple Root CA
EOF
}

# Forgets the previous run: its calls, its status files, what the installer saw.
fresh_run() {
    : >"$STANDIN_LOG"
    rm -rf "$SCRATCH" /var/standin/installer.received /var/standin/installer.scratch
}

# Runs the tool, ending it when it takes more than 30 seconds.
run_tool_limited() {
    STATUS=0
    timeout 30 "$STOWHAND" "$@" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    [ "$STATUS" != 124 ] || fail "the tool hung"
}

# The stand-in calls, with the private copy's folder written as PRIVATE, must
# be exactly the lines on standard input; all of them name the same folder.
expect_calls_private() {
    local folders
    folders=$(grep -oE "$PRIVATE_PATTERN" "$STANDIN_LOG" | sort -u | wc -l)
    [ "$folders" -le 1 ] || fail "the calls name $folders private folders"
    sed -E "s#$PRIVATE_PATTERN/#PRIVATE/#g" "$STANDIN_LOG" >"$E2E/actual"
    compare_with_input "stand-in calls"
}

expect_no_private_folder() {
    [ -z "$(find /tmp -maxdepth 1 -name 'stowhand-package.*')" ] \
        || fail "a private folder is left: $(find /tmp -maxdepth 1 -name 'stowhand-package.*')"
    pass
}

case_signed_package_is_installed_from_a_private_copy() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    # Notes the private folder's mode and owner while the run is under way.
    cat >/var/standin/pkgutil.after <<'EOF'
/usr/libexec/real/stat -c '%a %U %F' "$(dirname "$2")" >/var/standin/private.folder
EOF
    run_tool --install-pkg "$PKG"
    expect_exit 0
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
Install indicator deleted? 1
OUT
    expect_stderr </dev/null
    expect_calls_private <<'OUT'
pkgutil --check-signature PRIVATE/Product.pkg
sudo installer -pkg PRIVATE/Product.pkg -target /
installer -pkg PRIVATE/Product.pkg -target /
OUT
    expect_file /var/standin/private.folder $'700 root directory\n'
    expect_file /var/standin/installer.received "package bytes"
    # The indicator exists while the installer runs, and only then.
    expect_file /var/standin/installer.scratch $'Product.pkg.installing\n'
    expect_tree "$SCRATCH" <<<"f Product.pkg.result.json"
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
    expect_file "$PKG" "package bytes"
    expect_no_private_folder
}

case_extension_is_compared_ignoring_case() {
    make_package "$DOWNLOADS/Product.PKG" "package bytes"
    signed_report Product.PKG >/var/standin/pkgutil.report
    run_tool --install-pkg "$DOWNLOADS/Product.PKG"
    expect_exit 0
    expect_stdout_line "about to launch classic installer: $DOWNLOADS/Product.PKG"
    expect_calls_private <<'OUT'
pkgutil --check-signature PRIVATE/Product.PKG
sudo installer -pkg PRIVATE/Product.PKG -target /
installer -pkg PRIVATE/Product.PKG -target /
OUT
    expect_file "$SCRATCH/Product.PKG.result.json" '{"resultCode":0}'
}

# The result file and the launch line keep the raw wait status; the exit
# code is the installer's own status, or 128 + the signal that ended it.
case_installer_status_is_the_result() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    local exit_status result code
    while read -r exit_status result code; do
        fresh_run
        rm -f /var/standin/installer.during
        if [ "$exit_status" = KILL ]; then
            standin_set installer status 0
            printf 'kill -KILL "$PPID"\n' >/var/standin/installer.during
        else
            standin_set installer status "$exit_status"
        fi
        run_tool --install-pkg "$PKG"
        expect_exit "$code"
        expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: $result
Install indicator deleted? 1
OUT
        expect_file "$SCRATCH/Product.pkg.result.json" "{\"resultCode\":$result}"
        expect_tree "$SCRATCH" <<<"f Product.pkg.result.json"
    done <<'TABLE'
1 256 1
2 512 2
255 65280 255
KILL 9 137
TABLE
    rm -f /var/standin/installer.during

    # No process can be started for the installation command.
    fresh_run
    rm /usr/bin/sudo
    run_tool --install-pkg "$PKG"
    expect_exit 255
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: -1
Install indicator deleted? 1
OUT
    expect_calls_private <<<"pkgutil --check-signature PRIVATE/Product.pkg"
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":-1}'
    expect_no_private_folder
}

case_channel_line_only_for_testing_and_alpha() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    for channel in Testing Alpha testing ALPHA Release ""; do
        fresh_run
        run_tool --install-pkg "$PKG" --product-channel "$channel"
        expect_exit 0
        {
            echo "--product-channel"
            echo "--install-pkg"
            echo "launchPKGInstaller: $PKG"
            if [ "$channel" = Testing ] || [ "$channel" = Alpha ]; then
                echo "Channel pre-Envi - allow installers to be not notarized"
            fi
            echo "DEV Envi - allow installers to be not notarized"
            echo "about to launch classic installer: $PKG"
            echo "no installChoices found at $SCRATCH/Product.pkg.installChoices"
            echo "Installer Launch result: 0"
            echo "Install indicator deleted? 1"
        } >"$E2E/lines"
        expect_stdout <"$E2E/lines"
    done

    # The channel changes nothing in the signature check.
    fresh_run
    report_with Product.pkg "signed by untrusted certificate" \
        "Developer ID Installer: QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)" >/var/standin/pkgutil.report
    run_tool --install-pkg "$PKG" --product-channel Testing
    expect_exit 33
    expect_stdout_line "FAIL: No valid Signature for $PKG"
}

case_choices_file_is_the_last_two_installer_arguments() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    mkdir -p "$SCRATCH"
    printf '<plist version="1.0"/>' >"$SCRATCH/Product.pkg.installChoices"
    run_tool --install-pkg "$PKG"
    expect_exit 0
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
installChoices found... 
Installer Launch result: 0
Install indicator deleted? 1
OUT
    expect_calls_private <<'OUT'
pkgutil --check-signature PRIVATE/Product.pkg
sudo installer -pkg PRIVATE/Product.pkg -target / -applyChoiceChangesXML PRIVATE/Product.pkg.installChoices
installer -pkg PRIVATE/Product.pkg -target / -applyChoiceChangesXML PRIVATE/Product.pkg.installChoices
OUT
    expect_file /var/standin/installer.scratch $'Product.pkg.installChoices\nProduct.pkg.installing\n'
    expect_file "$SCRATCH/Product.pkg.installChoices" '<plist version="1.0"/>'
    expect_tree "$SCRATCH" <<'OUT'
f Product.pkg.installChoices
f Product.pkg.result.json
OUT
}

case_path_with_shell_characters_reaches_tools_unchanged() {
    local name='My "Best" '\''Synth'\'' $HOME `id`; rm -rf x.pkg'
    local package="$DOWNLOADS/Down loads/$name"
    make_package "$package" "odd bytes"
    signed_report "$name" >/var/standin/pkgutil.report
    mkdir -p "$SCRATCH"
    printf 'choices' >"$SCRATCH/$name.installChoices"
    run_tool --install-pkg "$package"
    expect_exit 0
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $package
DEV Envi - allow installers to be not notarized
about to launch classic installer: $package
installChoices found... 
Installer Launch result: 0
Install indicator deleted? 1
OUT
    {
        printf 'pkgutil --check-signature %q\n' "PRIVATE/$name"
        printf 'sudo installer -pkg %q -target / -applyChoiceChangesXML %q\n' "PRIVATE/$name" "PRIVATE/$name.installChoices"
        printf 'installer -pkg %q -target / -applyChoiceChangesXML %q\n' "PRIVATE/$name" "PRIVATE/$name.installChoices"
    } >"$E2E/calls"
    expect_calls_private <"$E2E/calls"
    expect_file /var/standin/installer.received "odd bytes"
    expect_file "$SCRATCH/$name.result.json" '{"resultCode":0}'
    expect_file "$package" "odd bytes"
    expect_no_private_folder
}

case_package_replaced_after_the_check_is_not_installed() {
    make_package "$PKG" "checked bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    # Someone who can write the downloads folder swaps the package once its
    # signature has been read.
    cat >/var/standin/pkgutil.after <<EOF
printf 'swapped bytes' >"$PKG.new" && mv -f "$PKG.new" "$PKG"
EOF
    run_tool --install-pkg "$PKG"
    expect_exit 0
    expect_stdout_line "Installer Launch result: 0"
    expect_file "$PKG" "swapped bytes"
    expect_file /var/standin/installer.received "checked bytes"
    expect_no_private_folder
}

case_empty_report_gives_31() {
    make_package "$PKG" "package bytes"
    run_tool --install-pkg "$PKG"
    expect_exit 31
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
Could not get pkg's signature. Ensure FullDiskAccess granted for this service. $PKG
Install indicator deleted? 1
OUT
    expect_calls_private <<<"pkgutil --check-signature PRIVATE/Product.pkg"
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":31}'
    expect_no_private_folder
}

case_package_that_cannot_be_copied_gives_31() {
    mkdir -p "$DOWNLOADS"
    mkfifo "$DOWNLOADS/Pipe.pkg"
    ln -s /dev/zero "$DOWNLOADS/Zero.pkg"
    ln -s "$DOWNLOADS/Gone.pkg" "$DOWNLOADS/Dangling.pkg"
    signed_report Product.pkg >/var/standin/pkgutil.report
    for entry in "Pipe.pkg|Not a regular file" "Zero.pkg|Not a regular file" \
        "Missing.pkg|No such file or directory" "Dangling.pkg|No such file or directory"; do
        local name=${entry%%|*} reason=${entry#*|}
        fresh_run
        run_tool_limited --install-pkg "$DOWNLOADS/$name"
        expect_exit 31
        expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $DOWNLOADS/$name
DEV Envi - allow installers to be not notarized
Could not copy pkg into a private folder ($reason): $DOWNLOADS/$name
Install indicator deleted? 1
OUT
        expect_calls </dev/null
        expect_file "$SCRATCH/$name.result.json" '{"resultCode":31}'
        expect_no_private_folder
    done

    # No room where the copy goes: checked before anything is written.
    fresh_run
    head -c 3000000 /dev/zero >"$DOWNLOADS/Big.pkg"
    mount_tmpfs /tmp 1m
    run_tool --install-pkg "$DOWNLOADS/Big.pkg"
    expect_exit 31
    grep -qE "^Could not copy pkg into a private folder \(not enough space on the volume of '$PRIVATE_PATTERN' for '$DOWNLOADS/Big.pkg': [0-9]+ bytes needed, [0-9]+ available\): $DOWNLOADS/Big.pkg$" \
        "$E2E/stdout" || fail "no shortage line"
    pass
    expect_calls </dev/null
    expect_file "$SCRATCH/Big.pkg.result.json" '{"resultCode":31}'
    expect_no_private_folder
}

case_refused_reports_give_33() {
    make_package "$PKG" "package bytes"
    local ours="Developer ID Installer: QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)"
    local theirs="Developer ID Installer: Someone Else (AAAAAAAAAA)"
    local reports=/var/tmp/e2e/reports
    mkdir -p "$reports"
    report_with Product.pkg "signed by untrusted certificate" "$ours" >"$reports/untrusted"
    report_with Product.pkg "signed by a certificate that has since expired" "$ours" >"$reports/expired"
    report_with Product.pkg "revoked signature" "$ours" >"$reports/revoked"
    printf '%s\n' 'Package "QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E).pkg":' \
        '   Status: no signature' >"$reports/unsigned"
    report_with "$ours.pkg" "signed by a certificate trusted by macOS" "$theirs" >"$reports/name"
    {
        report_with Product.pkg "signed by a certificate trusted by macOS" "$theirs"
        echo "    4. $ours"
    } >"$reports/lower-line"
    report_with Product.pkg "signed by a certificate trusted by macOS" \
        "Developer ID Installer: Quillmoor Productions Ltd (R7TB2XN59E)" >"$reports/letter-case"
    for report in "$reports"/*; do
        fresh_run
        cp "$report" /var/standin/pkgutil.report
        run_tool --install-pkg "$PKG"
        expect_exit 33
        expect_stdout < <(
            printf '%s\n' "--install-pkg" "launchPKGInstaller: $PKG" \
                "DEV Envi - allow installers to be not notarized" "FAIL: No valid Signature for $PKG"
            cat "$report"
            printf '\n%s\n' "Install indicator deleted? 1"
        )
        expect_calls_private <<<"pkgutil --check-signature PRIVATE/Product.pkg"
        expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":33}'
        expect_no_private_folder
    done
}

case_rejected_paths_give_32() {
    mkdir -p "$DOWNLOADS/Old.pkg" "$DOWNLOADS/Folder"
    make_package "$DOWNLOADS/notes.txt" "notes"
    # A package file named with a trailing separator: that path names a
    # folder, so nothing is there (the file stays).
    make_package "$DOWNLOADS/Kept.pkg" "kept"
    ln -s "$DOWNLOADS/Folder" "$DOWNLOADS/Link.pkg"
    signed_report Product.pkg >/var/standin/pkgutil.report
    for entry in "$DOWNLOADS/Old.pkg|1|Old.pkg" "$DOWNLOADS/Link.pkg|1|Link.pkg" \
        "$DOWNLOADS/notes.txt|1|notes.txt" "$DOWNLOADS/Setup.zip|0|Setup.zip" "|0|" \
        "$DOWNLOADS/Gone/|0|" "$DOWNLOADS/Kept.pkg/|0|"; do
        IFS='|' read -r path deleted name <<<"$entry"
        fresh_run
        run_tool --install-pkg "$path"
        expect_exit 32
        expect_rejection_lines "$path" "$deleted"
        expect_calls </dev/null
        expect_tree "$SCRATCH" <<<"f $name.result.json"
        expect_file "$SCRATCH/$name.result.json" '{"resultCode":32}'
    done
    expect_absent "$DOWNLOADS/Old.pkg"
    expect_absent "$DOWNLOADS/Link.pkg"
    expect_absent "$DOWNLOADS/notes.txt"
    expect_dir "$DOWNLOADS/Folder"
    expect_file "$DOWNLOADS/Kept.pkg" "kept"
}

# A rejected path is removed only as the caller's user could remove it: root
# removes nothing for her that she could not (bob's file in his folder, a
# file of root's, root's empty folder in the sticky /Users/Shared); her own
# rejected item goes as before. Its dry run says the same.
case_rejected_paths_are_removed_only_as_the_caller_could() {
    add_local_users
    mkdir -p "$DOWNLOADS" /Users/bob/Private /etc/victim /Users/Shared/Root.pkg
    make_package /Users/bob/Private/notes.txt "bob notes"
    chown -R bob:staff /Users/bob/Private
    make_package /etc/victim/settings.conf "root settings"
    make_package "$DOWNLOADS/Hers.zip" "hers"
    chown alice:staff "$DOWNLOADS" "$DOWNLOADS/Hers.zip"
    local path deleted
    # rejected path | removed
    while IFS='|' read -r path deleted; do
        # The dry run tells what the real run will do, and changes nothing.
        fresh_run
        SUDO_USER=alice run_tool --dry-run --install-pkg "$path"
        expect_exit 32
        if [ "$deleted" = 1 ]; then
            grep -qxF "dry-run: remove '$path'" "$E2E/stdout" || fail "no removal announced for $path"
            expect_stderr </dev/null
        else
            grep -qxF "dry-run: remove '$path'" "$E2E/stdout" && fail "a removal announced for $path"
            expect_stderr <<<"not removing '$path': user 'alice' may not remove it"
        fi
        [ -e "$path" ] || fail "the dry run removed $path"
        pass
        fresh_run
        SUDO_USER=alice run_tool --install-pkg "$path"
        expect_exit 32
        expect_rejection_lines "$path" "$deleted"
        expect_file "$SCRATCH/${path##*/}.result.json" '{"resultCode":32}'
        if [ "$deleted" = 1 ]; then
            expect_stderr </dev/null
            expect_absent "$path"
        else
            expect_stderr <<<"not removing '$path': user 'alice' may not remove it"
        fi
    done <<TABLE
/Users/bob/Private/notes.txt|0
/etc/victim/settings.conf|0
/Users/Shared/Root.pkg|0
$DOWNLOADS/Hers.zip|1
TABLE
    expect_file /Users/bob/Private/notes.txt "bob notes"
    expect_file /etc/victim/settings.conf "root settings"
    expect_dir /Users/Shared/Root.pkg
}

case_folder_with_content_is_an_error() {
    make_package "$DOWNLOADS/Full.pkg/Contents/Info.plist" "plist"
    run_tool --install-pkg "$DOWNLOADS/Full.pkg"
    expect_exit 1
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $DOWNLOADS/Full.pkg
launchClassicInstallers: skipping dir $DOWNLOADS/Full.pkg
OUT
    grep -q "Directory not empty" "$E2E/stderr" || fail "no reason on standard error"
    pass
    expect_file "$DOWNLOADS/Full.pkg/Contents/Info.plist" "plist"
    expect_absent "$SCRATCH"
    expect_calls </dev/null
}

# A path whose last component is "." or "..": the system refuses to remove
# a folder by that name, and so does the command (even an empty folder, the
# working folder included, stays); nothing else happens.
case_a_folder_named_by_a_dot_is_never_removed() {
    mkdir -p "$DOWNLOADS/Empty" /tmp/work
    cd /tmp/work || fail "cd"
    local path
    for path in "$DOWNLOADS/Empty/." . "$DOWNLOADS/Empty/./" "$DOWNLOADS/Empty/.."; do
        run_tool --install-pkg "$path"
        expect_exit 1
        expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $path
launchClassicInstallers: skipping dir $path
OUT
        expect_stderr <<<"failed to delete '$path': Invalid argument"
        expect_absent "$SCRATCH"
    done
    cd / || fail "cd"
    expect_empty_dir "$DOWNLOADS/Empty"
    expect_empty_dir /tmp/work
    expect_calls </dev/null
}

# A scratch folder that cannot be used (a file, a dangling link or another
# user's folder at its name) means no status files and no choices, never a
# failed installation.
case_unusable_scratch_folder_is_no_error() {
    local plant
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    for plant in file dangling-link other-user; do
        rm -rf "$SCRATCH"
        case $plant in
            file) printf 'not a folder' >"$SCRATCH" ;;
            dangling-link) ln -s /var/tmp/e2e/missing "$SCRATCH" ;;
            other-user)
                mkdir "$SCRATCH"
                printf '<choices/>' >"$SCRATCH/Product.pkg.installChoices"
                chown -R daemon "$SCRATCH"
                ;;
        esac
        SUDO_USER=root run_tool --install-pkg "$PKG"
        expect_exit 0
        expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
Install indicator deleted? 0
OUT
        expect_file /var/standin/installer.received "package bytes"
    done
    expect_tree "$SCRATCH" <<<"f Product.pkg.installChoices"
}

case_leftover_status_files_are_cleared() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    mkdir -p "$SCRATCH"
    printf 'left over' >"$SCRATCH/Product.pkg.installing"
    printf '{"resultCode":33}' >"$SCRATCH/Product.pkg.result.json"
    cat >/var/standin/pkgutil.after <<'EOF'
/usr/libexec/real/stat -c '%s %F' /tmp/brenvik/Product.pkg.installing >/var/standin/indicator
EOF
    run_tool --install-pkg "$PKG"
    expect_exit 0
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
WARN: Process Indicator File at $SCRATCH/Product.pkg.installing already exists, clearing.
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
WARN: Result File at $SCRATCH/Product.pkg.result.json already exists, clearing.
Install indicator deleted? 1
OUT
    expect_file /var/standin/indicator $'0 regular empty file\n'
    expect_tree "$SCRATCH" <<<"f Product.pkg.result.json"
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
}

case_links_at_status_file_names_are_not_written_through() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    cat >/var/standin/pkgutil.after <<'EOF'
/usr/libexec/real/stat -c '%s %F %h' /tmp/brenvik/Product.pkg.installing >/var/standin/indicator
EOF
    # Victims on the same file system as the scratch folder, so that hard
    # links to them can be planted.
    for link in "ln -s" "ln"; do
        fresh_run
        rm -rf /tmp/victims
        mkdir -p /tmp/victims "$SCRATCH"
        printf 'keep indicator' >/tmp/victims/indicator
        printf 'keep result' >/tmp/victims/result
        $link /tmp/victims/indicator "$SCRATCH/Product.pkg.installing"
        $link /tmp/victims/result "$SCRATCH/Product.pkg.result.json"
        run_tool --install-pkg "$PKG"
        expect_exit 0
        expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
WARN: Process Indicator File at $SCRATCH/Product.pkg.installing already exists, clearing.
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
WARN: Result File at $SCRATCH/Product.pkg.result.json already exists, clearing.
Install indicator deleted? 1
OUT
        expect_file /var/standin/indicator $'0 regular empty file 1\n'
        expect_file /tmp/victims/indicator "keep indicator"
        expect_file /tmp/victims/result "keep result"
        expect_tree "$SCRATCH" <<<"f Product.pkg.result.json"
        expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
    done

    # A link whose target does not exist yet is not created through either.
    fresh_run
    mkdir -p "$SCRATCH"
    ln -s /tmp/victims/new-result "$SCRATCH/Product.pkg.result.json"
    run_tool --install-pkg "$PKG"
    expect_exit 0
    expect_absent /tmp/victims/new-result
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
}

case_link_at_scratch_folder_is_not_written_through() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    mkdir -p /var/tmp/e2e/elsewhere
    printf 'keep indicator' >/var/tmp/e2e/elsewhere/Product.pkg.installing
    printf 'keep result' >/var/tmp/e2e/elsewhere/Product.pkg.result.json
    ln -s /var/tmp/e2e/elsewhere "$SCRATCH"
    run_tool --install-pkg "$PKG"
    # A link at the folder's name is no scratch folder: nothing is read,
    # written or removed through it.
    expect_exit 0
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
Install indicator deleted? 0
OUT
    expect_link "$SCRATCH" /var/tmp/e2e/elsewhere
    expect_tree /var/tmp/e2e/elsewhere <<'OUT'
f Product.pkg.installing
f Product.pkg.result.json
OUT
    expect_file /var/tmp/e2e/elsewhere/Product.pkg.installing "keep indicator"
    expect_file /var/tmp/e2e/elsewhere/Product.pkg.result.json "keep result"
}

# Started with root as its effective user only (real user alice), the tool
# makes its real user root before it starts a platform tool, so that sudo,
# which would ask alice for a password, runs the installer.
case_real_user_is_made_root_before_the_installer() {
    add_local_users
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    printf 'echo "$UID $EUID" >/var/standin/installer.ids\n' >/var/standin/installer.during
    printf '%s\n' 'import os, sys' 'os.setresgid(50, 0, 0)' 'os.setresuid(501, 0, 0)' \
        'os.execv(sys.argv[1], sys.argv[1:])' >"$E2E/split.py"
    # The sudo stand-in refuses a real user other than root, as sudo would.
    STATUS=0
    /usr/bin/python3 "$E2E/split.py" /usr/bin/sudo /bin/true >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    expect_exit 1
    grep -q '^sudo: a password is required$' "$E2E/stderr" || fail "the sudo stand-in did not refuse"
    pass

    fresh_run
    STATUS=0
    /usr/bin/python3 "$E2E/split.py" "$STOWHAND" --install-pkg "$PKG" \
        >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    expect_exit 0
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
Install indicator deleted? 1
OUT
    expect_stderr </dev/null
    expect_file /var/standin/installer.ids $'0 0\n'
    expect_file /var/standin/installer.received "package bytes"
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
}

# The package and the choices file are read only where the caller's user
# could read them: root reads nothing for that user that the user could not.
# The private copy is root's, whoever owns the package.
case_only_what_the_callers_user_could_read_is_installed() {
    add_local_users
    local root_only=/var/tmp/e2e/root-only name
    mkdir -p "$DOWNLOADS" "$root_only"
    chmod 0700 "$root_only"
    printf 'root secret' >/var/tmp/e2e/secret
    chmod 0600 /var/tmp/e2e/secret
    printf 'root package' >"$root_only/Readable.pkg"
    chmod 0644 "$root_only/Readable.pkg"
    # What alice could plant: a hard link to root's file, a link to it, a
    # link to a readable file in a folder she may not enter.
    ln /var/tmp/e2e/secret "$DOWNLOADS/Linked.pkg"
    ln -s /var/tmp/e2e/secret "$DOWNLOADS/Symlink.pkg"
    ln -s "$root_only/Readable.pkg" "$DOWNLOADS/Hidden.pkg"
    chown -h alice "$DOWNLOADS/Symlink.pkg" "$DOWNLOADS/Hidden.pkg"
    signed_report Product.pkg >/var/standin/pkgutil.report
    for name in Linked.pkg Symlink.pkg Hidden.pkg; do
        fresh_run
        SUDO_USER=alice run_tool --install-pkg "$DOWNLOADS/$name"
        expect_exit 31
        expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $DOWNLOADS/$name
DEV Envi - allow installers to be not notarized
Could not copy pkg into a private folder (user 'alice' may not read it): $DOWNLOADS/$name
Install indicator deleted? 1
OUT
        expect_calls </dev/null
        expect_file "$SCRATCH/$name.result.json" '{"resultCode":31}'
        expect_no_private_folder
    done

    # Alice's own package, which only she may read, is installed from a copy
    # of root's; a choices file only root may read is not applied.
    printf 'package bytes' >"$DOWNLOADS/Own.pkg"
    chown alice:staff "$DOWNLOADS/Own.pkg"
    chmod 0600 "$DOWNLOADS/Own.pkg"
    cat >/var/standin/pkgutil.after <<'HOOK'
/usr/libexec/real/stat -c '%U:%G %a' "$2" >/var/standin/private.copy
HOOK
    fresh_run
    mkdir -p "$SCRATCH"
    printf '<choices/>' >"$SCRATCH/Own.pkg.installChoices"
    chmod 0600 "$SCRATCH/Own.pkg.installChoices"
    SUDO_USER=alice run_tool --install-pkg "$DOWNLOADS/Own.pkg"
    expect_exit 0
    expect_stdout_line "no installChoices found at $SCRATCH/Own.pkg.installChoices"
    expect_stderr <<<"ignoring $SCRATCH/Own.pkg.installChoices: user 'alice' may not read it"
    expect_file /var/standin/private.copy $'root:root 600\n'
    expect_file /var/standin/installer.received "package bytes"
    expect_absent /var/standin/installer.choices

    # Her own choices file, private to her, is applied.
    fresh_run
    mkdir -p "$SCRATCH"
    printf '<choices/>' >"$SCRATCH/Own.pkg.installChoices"
    chown alice "$SCRATCH/Own.pkg.installChoices"
    SUDO_USER=alice run_tool --install-pkg "$DOWNLOADS/Own.pkg"
    expect_exit 0
    expect_stdout_line "installChoices found... "
    expect_stderr </dev/null
    expect_file /var/standin/installer.choices "<choices/>"
}

# A link at a status file's name is an entry like any other: the lines are
# the same whether it leads to one of root's files, to a folder only root
# may enter, or nowhere, so it tells its maker nothing of root's paths.
case_links_in_the_scratch_folder_tell_nothing_of_their_targets() {
    add_local_users
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    mkdir -p /var/tmp/e2e/root-only
    chmod 0700 /var/tmp/e2e/root-only
    printf 'secret' >/var/tmp/e2e/root-only/secret
    local target
    for target in /var/tmp/e2e/root-only/secret /var/tmp/e2e/root-only/missing /var/tmp/e2e/root-only; do
        fresh_run
        mkdir -m 0755 "$SCRATCH"
        chown alice "$SCRATCH"
        as_user alice ln -s "$target" "$SCRATCH/Product.pkg.installing"
        as_user alice ln -s "$target" "$SCRATCH/Product.pkg.result.json"
        SUDO_USER=alice run_tool --install-pkg "$PKG"
        expect_exit 0
        expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
WARN: Process Indicator File at $SCRATCH/Product.pkg.installing already exists, clearing.
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
WARN: Result File at $SCRATCH/Product.pkg.result.json already exists, clearing.
Install indicator deleted? 1
OUT
        expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
    done
    expect_file /var/tmp/e2e/root-only/secret "secret"
}

# The installer's output reaches the caller through the tool, which drains
# it: a reader that stops reading early, or never reads, does not cut the
# installer short (its writes would fail with SIGPIPE), and the result file
# gets the installer's own result.
case_installer_outlives_a_reader_that_went_away() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    cat >/var/standin/installer.during <<'HOOK'
yes o | head -c 4000000 && yes e | head -c 4000000 >&2 &&
    echo finished >/var/standin/installer.finished
HOOK
    STATUS=$(/usr/bin/python3 - "$STOWHAND" --install-pkg "$PKG" <<'PY'
import os, subprocess, sys
# Standard output: read the first few lines, then go away. Standard error:
# nobody reads it at all.
reading, writing = os.pipe()
os.close(reading)
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=writing)
os.close(writing)
child.stdout.read(4096)
child.stdout.close()
print(child.wait())
PY
)
    expect_exit 0
    expect_file /var/standin/installer.finished $'finished\n'
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
    expect_absent "$SCRATCH/Product.pkg.installing"
    expect_no_private_folder

    # With a reader, every line arrives, on the stream it was written to,
    # between the tool's own lines.
    fresh_run
    rm -f /var/standin/installer.finished
    run_tool --install-pkg "$PKG"
    expect_exit 0
    local outs errs
    outs=$(grep -cx o "$E2E/stdout")
    errs=$(grep -cx e "$E2E/stderr")
    grep -vx o "$E2E/stdout" >"$E2E/stdout.lines"
    mv "$E2E/stdout.lines" "$E2E/stdout"
    grep -vx e "$E2E/stderr" >"$E2E/stderr.lines"
    mv "$E2E/stderr.lines" "$E2E/stderr"
    [ "$outs" = 2000000 ] && [ "$errs" = 2000000 ] || fail "$outs o lines, $errs e lines arrived"
    pass
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
Installer Launch result: 0
Install indicator deleted? 1
OUT
    expect_stderr </dev/null
    expect_file /var/standin/installer.finished $'finished\n'
}

# With --progress the installer runs with -verboseR, and its percentage
# lines become progress lines, at most about ten a second and always the
# last; its other lines and all of the tool's stay as they are. Without
# --progress nothing changes.
case_progress_lines_from_the_installer() {
    make_package "$PKG" "package bytes"
    signed_report Product.pkg >/var/standin/pkgutil.report
    {
        echo "printf 'installer:PHASE:Preparing for installation\\n'"
        echo "printf 'installer:%%0.000000\\n'"
        echo "for step in {1..99}; do printf 'installer:%%%d.250000\\n' \$step; done"
        echo "printf 'installer:%%100.000000\\n'"
        echo "printf 'installer:%%oops\\n'"
        echo "printf 'installer:STATUS:done\\n'"
    } >/var/standin/installer.during
    run_tool --install-pkg "$PKG" --progress
    expect_exit 0
    expect_calls_private <<'OUT'
pkgutil --check-signature PRIVATE/Product.pkg
sudo installer -pkg PRIVATE/Product.pkg -target / -verboseR
installer -pkg PRIVATE/Product.pkg -target / -verboseR
OUT
    grep -v '^progress: ' "$E2E/stdout" >"$E2E/stdout.other"
    grep '^progress: ' "$E2E/stdout" >"$E2E/progress"
    mv "$E2E/stdout.other" "$E2E/stdout"
    expect_stdout <<OUT
--install-pkg
launchPKGInstaller: $PKG
DEV Envi - allow installers to be not notarized
about to launch classic installer: $PKG
no installChoices found at $SCRATCH/Product.pkg.installChoices
installer:PHASE:Preparing for installation
installer:%oops
installer:STATUS:done
Installer Launch result: 0
Install indicator deleted? 1
OUT
    # Every progress line is one JSON object of the command, between its
    # first and last; the installer's rise, end at 100, and are thinned out
    # (the installer wrote 101 of them at once).
    /usr/bin/python3 - "$E2E/progress" <<'PY' || fail "progress lines: $(cat "$E2E/progress")"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
events = [json.loads(line[len("progress: "):]) for line in lines]
assert all(e["command"] == "install-package" for e in events), events
assert events[0]["phase"] == "start" and events[-1]["phase"] == "end", events
installer = [e for e in events if "percent" in e]
assert all(set(e) == {"command", "phase", "percent"} and e["phase"] == "install" for e in installer), events
percents = [e["percent"] for e in installer]
assert percents[0] == 0.0 and percents[-1] == 100.0, percents
assert percents == sorted(percents) and 2 <= len(percents) <= 20, percents
PY
    pass

    # Without --progress: the arguments and every line as before.
    fresh_run
    run_tool --install-pkg "$PKG"
    expect_exit 0
    expect_calls_private <<'OUT'
pkgutil --check-signature PRIVATE/Product.pkg
sudo installer -pkg PRIVATE/Product.pkg -target /
installer -pkg PRIVATE/Product.pkg -target /
OUT
    [ "$(grep -c '^installer:%' "$E2E/stdout")" = 102 ] && ! grep -q '^progress: ' "$E2E/stdout" ||
        fail "the installer's lines were changed without --progress"
    pass
    expect_stdout_line "installer:%50.250000"
}
