# The frame every run shares: banner, command check, fixed order, exit codes.

case_no_command_is_refused_with_zero() {
    for arguments in "" "--blobPath /Library/Content" "--Delete /tmp/x" "bare --install"; do
        # shellcheck disable=SC2086
        run_tool $arguments
        expect_exit 0
        expect_stdout </dev/null
        expect_stderr <<<"Could not find appropriate args -> aborting"
    done
}

expect_refusal() {
    run_tool "$@"
    expect_exit 0
    expect_stdout </dev/null
    expect_stderr <<<"Could not find appropriate args -> aborting"
}

case_refusal_for_any_argument_vector_without_a_command() {
    local long
    long=$(head -c 100000 /dev/zero | tr '\0' 'x')
    expect_refusal ""
    expect_refusal "" ""
    expect_refusal $'\xff\xfe' $'--\xc3\xa9=\xff'
    expect_refusal -delete /tmp/x
    expect_refusal --deletes /tmp/x --install-pkgs /tmp/a.pkg --install-product
    expect_refusal -- --DELETE
    expect_refusal --blobPath "$long" "$long"
    expect_refusal "/tmp/x.vst3|/tmp/y" "delete"
}

# Alone on the command line, --help and --version answer a person at a
# terminal; anywhere else they are options the tool does not know, and the
# caller's run is what it always was.
case_help_and_version_only_when_alone() {
    run_tool --help
    expect_exit 0
    expect_stderr </dev/null
    [[ $(head -n 1 "$E2E/stdout") == "usage: stowhand "* ]] || fail "--help does not begin with the usage"
    local option
    for option in --delete --install-products --installationPath --sharedUserPath --blobPath \
                  --pluginFormats --install-pkg --product-channel --progress --help --version \
                  --verify-product --uninstall-product --list-products --json --dry-run; do
        grep -q -- "^  $option " "$E2E/stdout" || fail "--help does not describe $option"
    done
    pass

    run_tool --version
    expect_exit 0
    expect_stderr </dev/null
    cp "$E2E/stdout" "$E2E/actual"
    compare_with_input "standard output" <<<"stowhand 2.4.0"

    expect_refusal --help --version
    expect_refusal --version ""
    expect_refusal --help=
    expect_refusal --HELP
    expect_refusal -h

    mkdir -p /Library/Audio/Plug-Ins/VST3/Old.vst3
    run_tool --help --delete /Library/Audio/Plug-Ins/VST3/Old.vst3 --version
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 1
Deleting files finished with code 0
OUT
    expect_absent /Library/Audio/Plug-Ins/VST3/Old.vst3
}

case_delete_runs_whatever_the_order_of_the_options() {
    mkdir -p /Library/Audio/Plug-Ins/VST3/Old.vst3
    run_tool --blobPath /tmp/content --pluginFormats vst3 bare --delete /Library/Audio/Plug-Ins/VST3/Old.vst3 --installationPath /tmp/x
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 1
Deleting files finished with code 0
OUT
    expect_stderr </dev/null
    expect_empty_dir /Library/Audio/Plug-Ins/VST3
}

case_an_error_ends_the_run_with_its_message_alone() {
    mkdir -p /tmp/later
    mkdir -p /tmp/looping && ln -s loop /tmp/looping/loop
    run_tool --delete "/tmp/looping|/tmp/later"
    expect_exit 1
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 2
OUT
    expect_stderr <<'ERR'
failed to examine '/tmp/looping/loop': Too many levels of symbolic links
ERR
    expect_dir /tmp/later
}

# All three commands in one run, named in the reverse of their fixed order:
# delete, then install products, then install package, whose code is the
# exit code.
case_three_commands_run_in_their_fixed_order() {
    mkdir -p /Library/Audio/Plug-Ins/VST3/Old.vst3 /var/tmp/products/Beta/VST3/Beta.vst3
    printf 'beta' >/var/tmp/products/Beta/VST3/Beta.vst3/binary
    mkdir -p /Users/Shared/Downloads
    printf 'zip' >/Users/Shared/Downloads/Setup.zip
    run_tool --install-pkg /Users/Shared/Downloads/Setup.zip \
        --install-products "/var/tmp/products/Beta|Beta" --installationPath /var/tmp/beta \
        --pluginFormats vst3 --delete /Library/Audio/Plug-Ins/VST3/Old.vst3
    expect_exit 32
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 1
Deleting files finished with code 0
--install-products...
Installation of zips finished with code 0
--install-pkg
launchPKGInstaller: /Users/Shared/Downloads/Setup.zip
launchClassicInstallers: skipping dir /Users/Shared/Downloads/Setup.zip
Nonworking Installer deleted? 1
DEV Envi - allow installers to be not notarized
Install indicator deleted? 1
OUT
    expect_stderr </dev/null
    expect_tree /Library/Audio/Plug-Ins/VST3 <<'TREE'
d Beta.vst3
f Beta.vst3/binary
TREE
    expect_absent /var/tmp/products/Beta
    expect_absent /Users/Shared/Downloads/Setup.zip
    expect_file /tmp/brenvik/Setup.zip.result.json '{"resultCode":32}'
}

# An error in the install-products step after the delete step: the delete
# step's closing line stands, the message alone goes to standard error, and
# the install-package step never runs.
case_error_after_delete_skips_the_rest_of_the_run() {
    mkdir -p /Library/Audio/Plug-Ins/VST3/Old.vst3
    mkdir -p /Users/Shared/Downloads
    printf 'zip' >/Users/Shared/Downloads/Setup.zip
    run_tool --delete /Library/Audio/Plug-Ins/VST3/Old.vst3 \
        --install-products "/var/tmp/products/Missing|Gamma" --installationPath /var/tmp/gamma \
        --install-pkg /Users/Shared/Downloads/Setup.zip
    expect_exit 1
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 1
Deleting files finished with code 0
--install-products...
OUT
    expect_stderr <<<"directory '/var/tmp/products/Missing' does not exist"
    expect_absent /Library/Audio/Plug-Ins/VST3/Old.vst3
    expect_file /Users/Shared/Downloads/Setup.zip zip
    expect_absent /tmp/brenvik
}

# Every pair skipped: the closing line shows the code the delete step left.
case_skipped_pairs_report_the_code_left_before() {
    run_tool --install-products "|Nothing" --delete "|"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 1
Deleting files finished with code 0
--install-products...
Installation of zips finished with code 0
OUT
    expect_stderr </dev/null
}
