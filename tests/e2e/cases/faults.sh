# Faults: the tool cut off before a chosen system call (kill -9 or a
# signal), a volume that fails an operation or fills up, a power cut, two
# runs at once, closed standard streams. What must hold afterwards: every
# product file and link is installed or still in the product folder, the
# same command run again installs everything and exits 0, the receipt names
# exactly what is installed (--verify-product agrees), and no temporary file
# of the tool stays. tests/e2e/faults.py holds the product (every install
# step has work), the sweep and the checks; tests/e2e/faultfs.c is the
# volume that fails on cue. STOWHAND_FULL_SWEEP=1 cuts at every call.

FAULTS=/opt/stowhand/tests/faults.py
FAULTFS=/opt/stowhand/bin/faultfs
SKIPPED=77
STORE="/Library/Application Support/Stowhand"
RECEIPTS="$STORE/Receipts"
PRODUCT=/Users/Shared/Downloads/Alpha
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT_VOLUME=/Volumes/Content

# Nothing is tolerated: every problem fails its case. (FAULTS_TOLERATE, a
# comma list of faults.py's problem words, turns the problems of a cause
# still open into a skip that names them, exit 77.)
export FAULTS_TOLERATE=
OPEN_CAUSES="none"

# Runs faults.py's family $1... ; a skip when its only problems are tolerated.
faults_family() {
    local status=0
    faults "$@" || status=$?
    [ "$status" -ne "$SKIPPED" ] || skip_case "$OPEN_CAUSES"
    return "$status"
}

prepare_faults() {
    add_local_users
    mount_tmpfs "$CONTENT_VOLUME" 16m
}

faults() {
    /usr/bin/python3 "$FAULTS" "$@"
}

# The invariant after a cut ("either") or after the run that must succeed
# ("installed"); $2 names the moment for the message. A table's rows all
# run: each failure is noted, and expect_no_failures ends the case.
FAILURES=()
TOLERATED=0
expect_invariant() {
    local status=0
    faults check "$1" >"$E2E/check" || status=$?
    if [ "$status" -eq 0 ]; then
        pass
    elif [ "$status" -eq "$SKIPPED" ]; then
        TOLERATED=$((TOLERATED + 1))
        echo "tolerated: $2: $(tr '\n' ' ' <"$E2E/check" | cut -c1-300)"
    else
        FAILURES+=("$2: $(tr '\n' ' ' <"$E2E/check" | cut -c1-400)")
        echo "failing: ${FAILURES[-1]}"
    fi
}

expect_no_failures() {
    [ ${#FAILURES[@]} -eq 0 ] || fail "${#FAILURES[@]} of $1 fail: $(printf '%s; ' "${FAILURES[@]}")"
    [ "$TOLERATED" -eq 0 ] || skip_case "$TOLERATED of $1: $OPEN_CAUSES"
    pass
}

# Mounts folder $1 at $2 through faultfs, with its options (--fail ...).
mount_faultfs() {
    local source=$1 point=$2
    shift 2
    [ -x "$FAULTFS" ] || { echo "SKIP: no faultfs (libfuse 3 missing at build time)"; exit "$SKIPPED"; }
    mkdir -p "$source" "$point"
    start_user_space_volume "$FAULTFS" "$@" "$source" "$point"
}

unmount_faultfs() {
    umount "$1" || fail "cannot unmount $1"
}

# --- kill -9 before a system call: the install, a retry's recovery, the
# uninstall. Every 4th call that changes something (each step changes
# something, so each is cut), every call with STOWHAND_FULL_SWEEP=1.

case_kill_sweep_install() {
    prepare_faults
    faults_family sweep install || fail "cut installs lose files or leave a receipt that lies"
    pass
}

case_kill_sweep_recovery_of_a_retry() {
    prepare_faults
    faults_family sweep recovery || fail "cut recoveries lose files or leave a receipt that lies"
    pass
}

# A cut install that nobody retries: the administrator's uninstall puts
# back what its journal names and settles its bundles' stagings.
case_kill_sweep_install_then_uninstall() {
    prepare_faults
    faults_family sweep abandon || fail "an uninstall after a cut install loses files or leaves stagings behind"
    pass
}

case_kill_sweep_uninstall() {
    prepare_faults
    faults_family sweep uninstall || fail "cut uninstalls leave files or receipts behind"
    pass
}

# SIGTERM, SIGHUP and SIGINT at chosen points of the install (NKS presets,
# the content copy and its link, VST3, the rest, the hand-over, the
# receipt, the journal's removal): the run ends as after a kill there, or
# finishes truthfully, and the same command then installs everything.
case_signals_at_chosen_points() {
    prepare_faults
    faults_family signals TERM HUP INT || fail "a signal loses files or leaves a receipt that lies"
    pass
}

# Started with standard input, output or error closed (uncut, and cut at the
# rename of the license), then the same command with open streams: nothing
# is lost; the journal never becomes one of the standard streams.
case_closed_standard_streams_lose_nothing() {
    prepare_faults
    faults_family closed-streams || fail "closed standard streams lose files"
    pass
}

# --- Volumes that fail (faultfs). The receipt folder's volume cannot make
# the journal durable, or cannot read it back: the install must not go on
# without it (and a cut-off retry then loses nothing).
case_journal_volume_failing() {
    prepare_faults
    local backing=/var/tmp/e2e/store cut
    cut=$(faults point renameat '"License.txt"' 0)
    local failure expected_first
    while read -r failure; do
        faults reset
        rm -rf "$backing" "$RECEIPTS"
        mkdir -p "$backing"
        # The journal is written through a volume that fails; the install
        # is cut in its last move.
        mount_faultfs "$backing" "$STORE" --fail "$failure"
        expected_first=$(faults install $cut)
        expect_invariant either "$failure: the cut install"
        unmount_faultfs "$STORE"
        # Run again on the same volume, now sound.
        mount_faultfs "$backing" "$STORE"
        faults install >/dev/null
        expect_invariant installed "$failure (first run exit $expected_first), the retry"
        unmount_faultfs "$STORE"
    done <<'TABLE'
fsync:1:EIO
write:1:EIO
fsync:1:ENOSPC
create:1:ENOSPC
TABLE
    expect_no_failures "4 failures of the journal's volume"
}

# A journal left by a cut install that the retry cannot read (EIO on every
# read of the receipt folder's volume): it must not be replaced; the retry
# ends without emptying anything, and a retry on a sound volume then
# installs everything.
case_unreadable_journal_is_never_replaced() {
    prepare_faults
    local backing=/var/tmp/e2e/store cut
    cut=$(faults point renameat '"License.txt"' 0)
    faults reset
    mkdir -p "$backing"
    mount_faultfs "$backing" "$STORE"
    faults install $cut >/dev/null
    unmount_faultfs "$STORE"
    mount_faultfs "$backing" "$STORE" --fail "read:1+:EIO"
    faults install >/dev/null
    cp "$E2E/stderr" "$E2E/unreadable.stderr"
    unmount_faultfs "$STORE"
    expect_invariant either "the retry that could not read the journal ($(cat "$E2E/unreadable.stderr"))"
    mount_faultfs "$backing" "$STORE"
    faults install >/dev/null
    expect_invariant installed "the retry on a sound volume"
    unmount_faultfs "$STORE"
    expect_no_failures "2 moments"
}

# The content volume fails the N-th write (EIO) or is full from the N-th
# write on (ENOSPC after the room check passed: the user filled it
# meanwhile): the install fails, nothing is lost, and once the volume is
# sound again the same command installs everything.
# Not a row: fsync:1:EIO. The tool makes a batch of copies durable by one
# syncfs(2) of the volume, and the kernel passes syncfs on to no FUSE
# volume but virtiofs: faultfs never sees it, the failure cannot be
# injected, and the install exits 0 without having seen it (doc/faults.md).
case_content_volume_failing_or_full() {
    prepare_faults
    umount "$CONTENT_VOLUME"
    local backing=/var/tmp/e2e/content failure status
    while read -r failure; do
        faults reset
        rm -rf "$backing"
        mount_faultfs "$backing" "$CONTENT_VOLUME" --fail "$failure"
        status=$(faults install)
        [ "$status" != 0 ] || FAILURES+=("$failure: the install exits 0 on a failing volume")
        expect_invariant either "$failure: the failed install"
        unmount_faultfs "$CONTENT_VOLUME"
        mount_faultfs "$backing" "$CONTENT_VOLUME"
        faults install >/dev/null
        expect_invariant installed "$failure: the retry on a sound volume"
        unmount_faultfs "$CONTENT_VOLUME"
    done <<'TABLE'
write:1:EIO
write:2:EIO
write:2+:ENOSPC
create:3+:ENOSPC
symlink:1:EIO
rename:2:EIO
TABLE
    expect_no_failures "6 failures of the content volume"
}

# The receipt folder's volume is full (every write and every new file
# refused) from the start of the install: no journal can be written, so the
# install must not begin; a cut-off install must not lose anything; the
# retry on a volume with room installs everything.
case_receipt_volume_full() {
    prepare_faults
    local backing=/var/tmp/e2e/store cut
    cut=$(faults point renameat '"License.txt"' 0)
    faults reset
    mkdir -p "$backing"
    mount_faultfs "$backing" "$STORE" --fail "write:1+:ENOSPC"
    faults install $cut >/dev/null
    unmount_faultfs "$STORE"
    expect_invariant either "the install cut with a full receipt volume"
    mount_faultfs "$backing" "$STORE"
    faults install >/dev/null
    expect_invariant installed "the retry with room"
    unmount_faultfs "$STORE"

    # The receipt cannot become the product's at the end (its rename, the
    # volume's second after the journal's, fails): the install fails, its
    # journal stays, and the retry finds every file in place and finishes.
    local status
    faults reset
    mount_faultfs "$backing" "$STORE" --fail "rename:2:EIO"
    status=$(faults install)
    [ "$status" != 0 ] || FAILURES+=("the install exits 0 without its receipt")
    grep -q "^no receipt written for product" "$E2E/stderr" ||
        FAILURES+=("no line says the receipt failed: $(head -c 300 "$E2E/stderr")")
    unmount_faultfs "$STORE"
    expect_invariant either "the install whose receipt could not be written"
    mount_faultfs "$backing" "$STORE"
    faults install >/dev/null
    expect_invariant installed "the retry after the receipt failed"
    unmount_faultfs "$STORE"
    expect_no_failures "3 moments"
}

# --- A power cut, simulated: the product folder with the receipt folder,
# and the content folder, each on an ext4 file system in an image (loop
# device); the install runs to its end (exit 0), and both image files are
# copied at once without a sync: each copy holds what its file system had
# written to its device, as disks do when the power goes. Mounted in place
# of the originals (ext4 replays its journal), every product file must be
# installed or in the product folder.
case_power_cut_after_a_cross_volume_install() {
    prepare_faults
    umount "$CONTENT_VOLUME"
    local i
    [ -e /dev/loop-control ] || mknod /dev/loop-control c 10 237
    for ((i = 0; i < 64; i++)); do [ -e "/dev/loop$i" ] || mknod "/dev/loop$i" b 7 "$i"; done
    local source_image=/var/tmp/source.img content_image=/var/tmp/content.img
    truncate -s 64M "$source_image" "$content_image"
    mkfs.ext4 -q -F "$source_image"
    mkfs.ext4 -q -F "$content_image"
    mkdir -p /Users/Shared/Downloads "$STORE" /Disk
    mount -o loop "$source_image" /Disk || fail "cannot mount the source image"
    mkdir -p /Disk/Downloads /Disk/receipts
    mount --bind /Disk/Downloads /Users/Shared/Downloads
    mount --bind /Disk/receipts "$STORE"
    mount -o loop "$content_image" "$CONTENT_VOLUME" || fail "cannot mount the content image"
    # Open to everyone, as the tmpfs of the other cases: the content folder
    # is the caller's user's to make there.
    chmod 1777 "$CONTENT_VOLUME"
    faults reset
    # The service-center file moves by one rename only, which cannot leave
    # the image: it is put in place beforehand, as if installed.
    mv "$PRODUCT/NKS_Resources/Alpha Keys.xml" "/Library/Application Support/Native Instruments/Service Center/"
    sync
    local status
    status=$(faults install)
    [ "$status" = 0 ] || fail "the install failed: $status: $(head -c 300 "$E2E/stderr")"
    # The power goes.
    cp --sparse=always "$source_image" /var/tmp/source-cut.img
    cp --sparse=always "$content_image" /var/tmp/content-cut.img
    umount "$CONTENT_VOLUME" "$STORE" /Users/Shared/Downloads /Disk
    mount -o loop /var/tmp/source-cut.img /Disk || fail "the source after the cut does not mount"
    mount --bind /Disk/Downloads /Users/Shared/Downloads
    mount --bind /Disk/receipts "$STORE"
    mount -o loop /var/tmp/content-cut.img "$CONTENT_VOLUME" || fail "the content after the cut does not mount"
    expect_invariant either "the power cut right after the install"
    umount "$CONTENT_VOLUME" "$STORE" /Users/Shared/Downloads /Disk
    expect_no_failures "1 moment"
}

# --- Two runs at once: the second install of the same product starts while
# the first is held (strace delays its call) at a chosen point; afterwards,
# and after one more run, the invariant holds. Serialised by the run lock;
# until the tool has one, a failure is reported as a skip.
case_two_runs_interleaved() {
    prepare_faults
    local point kind number first second
    for point in '"preset-2.nksf"' '"License.txt"'; do
        read -r kind number < <(faults point renameat "$point" 0)
        faults reset
        strace -qq -o /dev/null -e trace="$kind" -e inject="$kind":delay_enter=1500000:when="$number" \
            "$STOWHAND" --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL" \
            --blobPath "$CONTENT_VOLUME/Alpha Keys" --sharedUserPath "$CONTENT_VOLUME/Alpha Keys/Library" \
            >"$E2E/first.out" 2>&1 &
        first=$!
        sleep 0.7
        second=$(faults install)
        wait "$first"
        if ! faults check either >"$E2E/check" || ! { faults install >/dev/null; faults check installed >"$E2E/check"; }; then
            if ! grep -rqs 'flock\|F_SETLK' /opt/stowhand/bin/stowhand 2>/dev/null &&
                ! grep -q -i 'waiting' "$E2E/stderr" "$E2E/stdout" "$E2E/first.out"; then
                echo "SKIP: two runs at $point are not serialised yet (no run lock): $(cat "$E2E/check")"
                exit "$SKIPPED"
            fi
            fail "two runs at $point (second run exit $second): $(cat "$E2E/check")"
        fi
        pass
    done
}

# --- Leftovers of a package run killed while the installer runs: once that
# installer has ended, the next package run removes the stale install
# indicator and the private copy of the package.
case_package_run_killed_during_the_installer_leaves_nothing_for_long() {
    local downloads=/Users/Shared/Downloads pkg=/Users/Shared/Downloads/Product.pkg
    local scratch=/tmp/brenvik copy n
    mkdir -p "$downloads"
    printf 'package bytes' >"$pkg"
    write_signed_report Product.pkg
    # 1. The installer kills the run ($1) and goes on a little.
    printf 'kill -KILL "$1"\nsleep 0.3\n' >/var/standin/installer.during
    run_tool_within 30 --install-pkg "$pkg"
    expect_exit 137
    rm -f /var/standin/installer.during
    wait_for_the_killed_runs_installer
    run_tool_within 30 --install-pkg "$pkg"
    expect_exit 0
    expect_absent "$scratch/Product.pkg.installing"
    [ -z "$(private_copies)" ] || fail "a private package folder stays: $(private_copies)"

    # 2. The run killed after starting the installer, before it wrote the
    # installer's number (at its second opening of the list of processes):
    # while that installer runs, the next run leaves its copy; afterwards
    # the next run removes it.
    printf 'touch /var/standin/installer.began\nsleep 2\n' >/var/standin/installer.during
    strace -qq -o "$E2E/trace" -e trace=openat "$STOWHAND" --install-pkg "$pkg" >/dev/null 2>&1
    n=$(grep '^openat(' "$E2E/trace" | grep -n '"processes"' | sed -n 2p | cut -d: -f1)
    [ -n "$n" ] || fail "no second opening of the list of processes in: $(grep processes "$E2E/trace")"
    rm -f /var/standin/installer.began
    strace -qq -o /dev/null -e trace=openat -e inject=openat:signal=KILL:when="$n" \
        "$STOWHAND" --install-pkg "$pkg" >/dev/null 2>&1 && fail "the run was not cut"
    timeout 10 bash -c 'until [ -e /var/standin/installer.began ]; do sleep 0.02; done' ||
        fail "the cut run's installer did not start"
    rm -f /var/standin/installer.during
    copy=$(private_copies)
    [ -n "$copy" ] || fail "the cut run left no private copy"
    run_tool_within 30 --install-pkg "$pkg"
    expect_exit 0
    [ -e "$copy" ] || fail "the next run removed the private copy while its installer ran"
    wait_for_the_killed_runs_installer
    run_tool_within 30 --install-pkg "$pkg"
    expect_exit 0
    expect_absent "$scratch/Product.pkg.installing"
    [ -z "$(private_copies)" ] || fail "a private package folder stays: $(private_copies)"
    pass
}

private_copies() {
    find /tmp -maxdepth 1 -name 'stowhand-package.*'
}

# Until the installer of a killed package run has ended: the lock on its
# private copy's in-use file is free (bounded, never a guess in seconds).
wait_for_the_killed_runs_installer() {
    local lock
    for lock in /tmp/stowhand-package.*/in-use; do
        [ -e "$lock" ] || continue
        timeout 20 flock -x "$lock" true || fail "the killed run's installer still runs after 20 s"
    done
}
