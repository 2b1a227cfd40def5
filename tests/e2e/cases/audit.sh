# The audit trail: every command that changes something leaves one record in
# the system log when it ends. A stand-in for the log socket (/dev/log, a
# datagram socket as syslog(3) expects) records every message it gets.

DOWNLOADS=/Users/Shared/Downloads
PKG=$DOWNLOADS/Product.pkg
PRODUCT=$DOWNLOADS/Alpha
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Users/Shared/Quillmoor/Alpha Keys Content"
VST3=/Library/Audio/Plug-Ins/VST3
LOG_RECEIVED=$E2E/log.received
LOG_LISTENER=

start_log_listener() {
    rm -f /dev/log "$LOG_RECEIVED" "$E2E/log.ready"
    /usr/bin/python3 - "$LOG_RECEIVED" "$E2E/log.ready" <<'PY' &
import os, socket, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
listener.bind("/dev/log")
os.chmod("/dev/log", 0o666)
# Ends by itself once nothing came for a while (a failed case kills nobody).
listener.settimeout(30)
with open(sys.argv[1], "ab", buffering=0) as received:
    open(sys.argv[2], "w").close()
    try:
        while True:
            received.write(listener.recv(65536).rstrip(b"\n") + b"\n")
    except socket.timeout:
        pass
PY
    LOG_LISTENER=$!
    local tries
    for tries in {1..100}; do
        [ -e "$E2E/log.ready" ] && return
        sleep 0.05
    done
    fail "the log listener did not start"
}

# Waits up to two seconds for $1 records, checks their syslog header
# (authpriv.notice is priority 85) and leaves them without it in
# $E2E/records, one a line; the next call sees only later ones.
wait_log_records() {
    local tries
    for tries in {1..40}; do
        [ "$(wc -l <"$LOG_RECEIVED")" -ge "$1" ] && break
        sleep 0.05
    done
    sleep 0.1 # a record too many would arrive by now
    if grep -vE '^<85>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} stowhand\[[0-9]+\]: ' "$LOG_RECEIVED" >&2; then
        fail "a record without the expected header"
    fi
    sed -E 's/^[^]]*\]: //' "$LOG_RECEIVED" >"$E2E/records"
    : >"$LOG_RECEIVED"
}

# The records must be exactly the lines on standard input ($1 of them).
expect_log_records() {
    wait_log_records "$1"
    cp "$E2E/records" "$E2E/actual"
    compare_with_input "log records"
}

case_each_command_leaves_one_record() {
    add_local_users
    start_log_listener
    # The content folder on another volume: its file is copied, not renamed.
    mount_tmpfs /Users/Shared/Quillmoor 16m
    mkdir -p "$VST3/Old.vst3/Contents"
    printf 'notes' >/tmp/notes.txt
    make_files "$PRODUCT" "VST3/Alpha Keys.vst3/Contents/Info.plist" "Samples/a.blob" "License.txt"
    printf 'package bytes' >"$PKG"
    write_signed_report Product.pkg
    standin_set installer status 1
    SUDO_USER=alice run_tool --delete "$VST3/Old.vst3||/tmp/notes.txt" \
        --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" --sharedUserPath "$CONTENT/Library" --install-pkg "$PKG"
    expect_exit 1
    expect_absent "$VST3/Old.vst3"
    expect_file "$INSTALL/License.txt" "License.txt"
    expect_log_records 3 <<OUT
user="alice" command=delete paths=["$VST3/Old.vst3","/tmp/notes.txt"] removed=1 skipped=1 exit=0
user="alice" command=install-products paths=["$PRODUCT","$INSTALL","$CONTENT/Library","$CONTENT"] moved=1 copied=2 handed-over=3 exit=0
user="alice" command=install-package paths=["$PKG"] result=256 exit=1
OUT

    # A command that fails leaves its record with the exit code; the ones
    # after it do not run and leave none. The console's owner stands in for
    # SUDO_USER.
    chown alice /dev/console
    run_tool --install-products "$DOWNLOADS/Missing|Alpha Keys" --installationPath "$INSTALL" \
        --install-pkg "$PKG"
    expect_exit 1
    expect_log_records 1 <<OUT
user="alice" command=install-products paths=["$DOWNLOADS/Missing","$INSTALL"] moved=0 copied=0 handed-over=0 exit=1
OUT

    # No command, or only --help: nothing changes and nothing is logged.
    run_tool --blobPath "$CONTENT"
    expect_exit 0
    run_tool --help
    expect_exit 0
    expect_log_records 0 </dev/null
    kill "$LOG_LISTENER"
}

# Paths are JSON strings: a quote, a backslash or a line end in a path
# cannot end the field or the record, and a list too long for one record is
# cut, with the number left out.
case_record_quotes_paths_and_stays_short() {
    start_log_listener
    local odd=$'/tmp/a "quoted"\\ name\nwith a line end' many=() index
    for index in {001..200}; do many+=("/tmp/not-there-$index"); done
    SUDO_USER=nobody-known run_tool --delete "$odd"
    expect_exit 0
    expect_log_records 1 <<'OUT'
user="unknown" command=delete paths=["/tmp/a \"quoted\"\\ name\nwith a line end"] removed=0 skipped=0 exit=0
OUT
    run_tool --delete "$(IFS='|'; echo "${many[*]}")"
    expect_exit 0
    wait_log_records 1
    local record pattern shown
    record=$(cat "$E2E/records")
    pattern='^user="root" command=delete paths=\[("/tmp/not-there-[0-9]{3}",)*"/tmp/not-there-[0-9]{3}"\] more-paths=([0-9]+) removed=0 skipped=0 exit=0$'
    [[ $record =~ $pattern ]] || fail "record '$record'"
    shown=$(grep -o 'not-there-' <<<"$record" | wc -l)
    [ "$((shown + BASH_REMATCH[2]))" = 200 ] && [ "${#record}" -le 960 ] && [ "$shown" -ge 20 ] ||
        fail "record of ${#record} bytes with $shown paths: '$record'"
    [[ $record == *'"/tmp/not-there-001","/tmp/not-there-002"'* ]] || fail "not the first paths: '$record'"
    pass
    kill "$LOG_LISTENER"
}

# A command that fails half way shows in its record what it had done.
case_record_of_a_failed_install_counts_what_was_done() {
    start_log_listener
    mount_tmpfs /Users/Shared/Quillmoor 4m
    make_files "$PRODUCT" "VST/Alpha Keys.vst/Contents/Info.plist" "License.txt" big.blob
    # Another user's file with a second name is never copied (the room is
    # checked before anything moves, so a full volume stops nothing half way).
    chown 502 "$PRODUCT/big.blob"
    ln "$PRODUCT/big.blob" "$PRODUCT/big-name.txt"
    SUDO_USER=root run_tool --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" --pluginFormats vst2
    expect_exit 1
    grep -q "^failed to copy file '$PRODUCT/big.blob'" "$E2E/stderr" || fail "no copy failure"
    pass
    expect_file "/Library/Audio/Plug-Ins/VST/Quillmoor/Alpha Keys.vst/Contents/Info.plist" \
        "VST/Alpha Keys.vst/Contents/Info.plist"
    expect_log_records 1 <<OUT
user="root" command=install-products paths=["$PRODUCT","$INSTALL","$CONTENT"] moved=0 copied=1 handed-over=0 exit=1
OUT
    kill "$LOG_LISTENER"
}
