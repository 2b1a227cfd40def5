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
