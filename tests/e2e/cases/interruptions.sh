# Signals and the caller's environment: an output nobody reads any more,
# Control-C while the installer runs, SIGTERM or SIGHUP at any moment, any
# umask. The run goes on, or ends cleanly: no temporary file, private copy,
# install indicator or half-written file stays behind.

DOWNLOADS=/Users/Shared/Downloads
PKG=$DOWNLOADS/Product.pkg
SCRATCH=/tmp/brenvik
PRODUCT=$DOWNLOADS/Alpha
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT="/Users/Shared/Quillmoor/Alpha Keys Content"
VST3=/Library/Audio/Plug-Ins/VST3

make_small_product() {
    make_files "$1" "VST3/Alpha Keys.vst3/Contents/Info.plist" "Samples/a.blob" \
        "NKS_Resources/dist_database/products.db" "NKS_Resources/image/artwork.png" \
        "NKS_Resources/com.quillmoor.alphakeys.plist" "License.txt"
}

expect_no_leftovers() {
    [ -z "$(find /tmp -maxdepth 1 -name 'stowhand-package.*')" ] ||
        fail "a private package folder is left${1:+ ($1)}"
    pass
    expect_absent "$SCRATCH/Product.pkg.installing"
    # Only the result file may stay in the scratch folder, and only whole.
    local entry
    for entry in "$SCRATCH"/* "$SCRATCH"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        [ "$entry" = "$SCRATCH/Product.pkg.result.json" ] ||
            fail "left in the scratch folder: $entry${1:+ ($1)}"
        grep -qxE '\{"resultCode":-?[0-9]+\}' "$entry" ||
            fail "half-written result file: '$(cat "$entry")'${1:+ ($1)}"
    done
    pass
}

# Every command once, with both output streams on a pipe whose reading end
# is closed: each write fails, and the work is still done.
case_closed_output_does_not_end_the_run() {
    mkdir -p "$VST3/Old.vst3/Contents"
    printf 'notes' >/tmp/notes.txt
    make_small_product "$PRODUCT"
    printf 'package bytes' >"$PKG"
    write_signed_report Product.pkg
    STATUS=$(/usr/bin/python3 - "$STOWHAND" --delete "$VST3/Old.vst3|/tmp/notes.txt" \
        --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" --sharedUserPath "$CONTENT/Library" --install-pkg "$PKG" <<'PY'
import os, subprocess, sys
reading, writing = os.pipe()
os.close(reading)
# The child gets SIGPIPE's default action back, as from any shell.
print(subprocess.run(sys.argv[1:], stdout=writing, stderr=writing).returncode)
PY
)
    expect_exit 0
    expect_absent "$VST3/Old.vst3"
    expect_file "$VST3/Alpha Keys.vst3/Contents/Info.plist" "VST3/Alpha Keys.vst3/Contents/Info.plist"
    expect_file "$CONTENT/Samples/a.blob" "Samples/a.blob"
    expect_file "$INSTALL/License.txt" "License.txt"
    expect_absent "$PRODUCT"
    expect_file /var/standin/installer.received "package bytes"
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
    expect_no_leftovers
}

# A signal reaches the tool while the installer runs: Control-C and quit are
# ignored as system(3) ignores them, and the run finishes; SIGTERM and
# SIGHUP end it with exit code 1 after cleaning up.
case_signals_while_the_installer_runs() {
    mkdir -p "$DOWNLOADS"
    printf 'package bytes' >"$PKG.source"
    write_signed_report Product.pkg
    local signal expected
    while read -r signal expected; do
        rm -rf "$SCRATCH" "$STANDIN_LOG"
        cp "$PKG.source" "$PKG"
        printf 'kill -%s "$1"\nsleep 0.2\n' "$signal" >/var/standin/installer.during
        run_tool_within 30 --install-pkg "$PKG"
        expect_exit "$expected"
        if [ "$expected" = 0 ]; then
            expect_stdout_line "Installer Launch result: 0"
            expect_stdout_line "Install indicator deleted? 1"
            expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
        else
            grep -q '^Interrupted by signal' "$E2E/stderr" ||
                fail "SIG$signal: standard error is '$(cat "$E2E/stderr")'"
            pass
        fi
        expect_file /var/standin/installer.received "package bytes"
        expect_no_leftovers "SIG$signal"
    done <<'TABLE'
INT 0
QUIT 0
TERM 1
HUP 1
TABLE
}

# SIGTERM or SIGHUP while a product on another volume is copied, at a
# different moment of the copy each round: every file is whole at its source or its
# destination (or both), and no temporary copy stays anywhere.
case_termination_during_a_copy_leaves_no_partial_file() {
    mkdir -p /Volumes/Image
    mount -t tmpfs -o size=200m tmpfs /Volumes/Image
    local template=/Volumes/Image/template product=/Volumes/Image/Alpha names=() index
    for index in {0001..1500}; do names+=("Files/f$index.txt"); done
    make_files "$template" "${names[@]}" "Samples/s.blob"
    head -c 24000000 /dev/urandom >"$template/Files/big.dat"
    local round=0 interrupted=0 delay signal pid
    for delay in 0 0.02 0.05 0.1; do
        round=$((round + 1))
        signal=TERM
        [ $((round % 2)) -eq 0 ] || signal=HUP
        rm -rf "$product" "$INSTALL" "$CONTENT"
        cp -a "$template" "$product"
        "$STOWHAND" --install-products "$product|Alpha Keys" --installationPath "$INSTALL" \
            --blobPath "$CONTENT" --pluginFormats "" >"$E2E/stdout" 2>"$E2E/stderr" &
        pid=$!
        # From the moment it has made the installation path (its handlers
        # are in place long before that).
        while [ ! -d "$INSTALL" ] && kill -0 "$pid" 2>/dev/null; do :; done
        [ "$delay" = 0 ] || sleep "$delay"
        kill -"$signal" "$pid" 2>/dev/null
        STATUS=0
        wait "$pid" || STATUS=$?
        if [ "$STATUS" != 0 ]; then
            interrupted=$((interrupted + 1))
            expect_exit 1
            grep -q '^Interrupted by signal' "$E2E/stderr" ||
                fail "SIG$signal after ${delay}s: standard error is '$(cat "$E2E/stderr")'"
        fi
        /usr/bin/python3 - "$template" "$product" "$INSTALL" "$CONTENT" <<'PY' ||
import os, sys
template, places = sys.argv[1], sys.argv[2:]
expected = {}
for folder, _, files in os.walk(template):
    for name in files:
        path = os.path.join(folder, name)
        expected[os.path.relpath(path, template)] = open(path, "rb").read()
found = set()
for place in places:
    for folder, subfolders, files in os.walk(place):
        for name in files + [s for s in subfolders if os.path.islink(os.path.join(folder, s))]:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, place)
            if relative not in expected or os.path.islink(path) or not os.path.isfile(path):
                sys.exit("unexpected entry %s" % path)
            if open(path, "rb").read() != expected[relative]:
                sys.exit("partial or changed file %s" % path)
            found.add(relative)
missing = set(expected) - found
if missing:
    sys.exit("lost: %s" % sorted(missing)[:5])
PY
            fail "round $round (SIG$signal after ${delay}s, exit status $STATUS)"
        pass
    done
    [ "$interrupted" -gt 0 ] || fail "no round was interrupted: the copy is too quick to test here"
    pass
    echo "$interrupted of $round rounds interrupted"
    umount /Volumes/Image
}

# SIGTERM as the tool enters the second in-kernel chunk of a large file's
# copy (strace delivers it): the run ends within that chunk, and neither
# the file nor a temporary copy of it is at its destination, its source
# whole. Run again with --progress, the copy counts every byte once: the
# copy lines (at most a few a second) grow by whole chunks up to the
# length, which the end line gives as done and total.
case_stop_in_the_middle_of_a_chunked_copy() {
    mount_tmpfs /Volumes/Image 100m
    local product=/Volumes/Image/Alpha length=$((20 * 1024 * 1024 + 5))
    mkdir -p "$product/Samples"
    head -c "$length" /dev/urandom >"$product/Samples/big.blob"
    cp "$product/Samples/big.blob" "$E2E/big.blob"
    STATUS=0
    strace -qq -f -o /dev/null -e trace=sendfile -e inject=sendfile:signal=TERM:when=2 \
        "$STOWHAND" --install-products "$product|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" --pluginFormats "" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    expect_exit 1
    grep -q '^Interrupted by signal' "$E2E/stderr" || fail "standard error is '$(cat "$E2E/stderr")'"
    pass
    expect_absent "$CONTENT/Samples/big.blob"
    [ -z "$(find "$CONTENT" "$product" -name '.stowhand-*' 2>/dev/null)" ] || fail "a temporary copy stays"
    pass
    cmp -s "$product/Samples/big.blob" "$E2E/big.blob" || fail "the source changed"
    pass

    run_tool --install-products "$product|Alpha Keys" --installationPath "$INSTALL" \
        --blobPath "$CONTENT" --pluginFormats "" --progress
    expect_exit 0
    cmp -s "$CONTENT/Samples/big.blob" "$E2E/big.blob" || fail "the copy differs from its source"
    pass
    /usr/bin/python3 - "$E2E/stdout" "$length" <<'PY' || fail "progress lines: $(grep progress: "$E2E/stdout")"
import json, sys
lines = [json.loads(l[len("progress: "):]) for l in open(sys.argv[1]) if l.startswith("progress: ")]
length, chunk = int(sys.argv[2]), 8 << 20
copies = [l["bytesDone"] for l in lines if l.get("phase") == "copy" and "bytesDone" in l]
end = lines[-1]
assert end["phase"] == "end" and end["bytesDone"] == end["bytesTotal"] == length, end
assert copies == sorted(copies) and all(b <= length for b in copies), copies
assert all(b % chunk == 0 or b == length for b in copies), copies
PY
    pass
    umount /Volumes/Image
}

# Under the caller's umask 000, nothing the tool makes (folders on the way,
# copies, status files) may be written by others.
case_nothing_made_is_writable_by_others_under_any_umask() {
    make_small_product "$PRODUCT"
    printf 'package bytes' >"$PKG"
    write_signed_report Product.pkg
    mkdir -p "/Library/Application Support/Native Instruments/Service Center"
    umask 000
    SUDO_USER=daemon run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$CONTENT" --sharedUserPath "$CONTENT/Library" \
        --install-pkg "$PKG"
    umask 022
    expect_exit 0
    expect_file "$INSTALL/License.txt" "License.txt"
    expect_file "$SCRATCH/Product.pkg.result.json" '{"resultCode":0}'
    local writable
    writable=$(find /Library "/Users/Shared/NI Resources" /Users/Shared/Quillmoor "$SCRATCH" \
        -perm -0002 ! -type l)
    [ -z "$writable" ] || fail "writable by others: $writable"
    pass
}
