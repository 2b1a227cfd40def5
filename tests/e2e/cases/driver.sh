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
