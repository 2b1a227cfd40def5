# Helpers for end-to-end cases. Sourced inside the sandbox (see run-case);
# every case function states its fixture, runs the tool once or more, and
# checks what must be true afterwards. The first failed check ends the case.
#
#   case_example() {
#       mkdir -p "/Library/Audio/Plug-Ins/VST3/Old.vst3"
#       run_tool --delete "/Library/Audio/Plug-Ins/VST3/Old.vst3|/tmp/notes.txt"
#       expect_exit 0
#       expect_stdout <<'OUT'
#   --delete
#   ...
#   OUT
#       expect_absent "/Library/Audio/Plug-Ins/VST3/Old.vst3"
#   }

set -uo pipefail

E2E=/var/tmp/e2e
STANDIN_LOG=/var/log/standin/calls.log
BANNER_PATTERN='^### [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ### Hello from Stowhand 2.4\.0 \(No Juce\)$'
STATUS=
E2E_CHECKS=0

# A check that fails inside a subshell (a pipeline, a command
# substitution) ends only that subshell: the mark lets finish_case end the
# case as failed all the same.
FAILED_MARK=$E2E/failed

fail() {
    echo "FAIL: $*" >&2
    : >"$FAILED_MARK"
    # A racer still running would keep the sandbox alive.
    if [ -n "${ATTACKER_PID:-}" ]; then
        : >"$ATTACKER_STOP"
        wait "$ATTACKER_PID" 2>/dev/null
    fi
    if [ -e "$E2E/stdout" ]; then
        echo "--- tool's standard output:" >&2
        cat "$E2E/stdout" >&2
        echo "--- tool's standard error:" >&2
        cat "$E2E/stderr" >&2
        echo "--- exit status: $STATUS" >&2
    fi
    if [ -s "$STANDIN_LOG" ]; then
        echo "--- stand-in calls:" >&2
        cat "$STANDIN_LOG" >&2
    fi
    exit 1
}

pass() {
    E2E_CHECKS=$((E2E_CHECKS + 1))
}

# Ends the case as skipped (CTest shows it so), saying why.
kSkipStatus=77
skip_case() {
    echo "SKIP: $*"
    exit "$kSkipStatus"
}

finish_case() {
    if [ -e "$FAILED_MARK" ]; then
        echo "FAIL: a check failed in a subshell (see above)" >&2
        exit 1
    fi
    if [ "$E2E_CHECKS" -eq 0 ]; then
        echo "FAIL: the case checked nothing" >&2
        exit 1
    fi
    echo "ok: $E2E_CHECKS checks"
}

# Runs the tool with the given arguments; keeps its streams and exit status.
run_tool() {
    STATUS=0
    "$STOWHAND" "$@" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
}

# Runs the tool with its standard streams passed through (for demos).
run_tool_shown() {
    STATUS=0
    "$STOWHAND" "$@" || STATUS=$?
}

expect_exit() {
    [ "$STATUS" = "$1" ] || fail "exit status $STATUS, expected $1"
    pass
}

# Compares the file $E2E/actual with standard input, byte for byte; the
# argument names what is compared.
compare_with_input() {
    cat >"$E2E/expected"
    if ! cmp -s "$E2E/expected" "$E2E/actual"; then
        diff -u --label expected --label actual "$E2E/expected" "$E2E/actual" >&2 || true
        fail "$1 differs"
    fi
    pass
}

# Standard output must be the banner, "DEV Envi..." and then exactly the
# lines given on standard input.
expect_stdout() {
    local first second
    first=$(sed -n 1p "$E2E/stdout")
    second=$(sed -n 2p "$E2E/stdout")
    [[ "$first" =~ $BANNER_PATTERN ]] || fail "banner line is '$first'"
    [ "$second" = "DEV Envi..." ] || fail "second line is '$second'"
    tail -n +3 "$E2E/stdout" >"$E2E/actual"
    compare_with_input "standard output"
}

# Standard error must be exactly the lines given on standard input.
expect_stderr() {
    cp "$E2E/stderr" "$E2E/actual"
    compare_with_input "standard error"
}

expect_stdout_line() {
    grep -qxF -- "$1" "$E2E/stdout" || fail "no line '$1' on standard output"
    pass
}

expect_no_stdout_line() {
    ! grep -qxF -- "$1" "$E2E/stdout" || fail "line '$1' on standard output"
    pass
}

expect_file() {
    [ -f "$1" ] && [ ! -L "$1" ] || fail "no regular file at $1"
    if [ $# -ge 2 ]; then
        cp "$1" "$E2E/actual"
        # Not a pipeline: a failed comparison must end the case, not a subshell.
        compare_with_input "content of $1" < <(printf '%s' "$2")
    fi
    pass
}

expect_dir() {
    [ -d "$1" ] && [ ! -L "$1" ] || fail "no folder at $1"
    pass
}

expect_empty_dir() {
    expect_dir "$1"
    [ -z "$(ls -A "$1")" ] || fail "folder $1 is not empty: $(ls -A "$1" | tr '\n' ' ')"
    pass
}

expect_link() {
    [ -L "$1" ] || fail "no symbolic link at $1"
    [ "$(readlink "$1")" = "$2" ] || fail "link $1 points to '$(readlink "$1")', expected '$2'"
    pass
}

expect_absent() {
    [ ! -e "$1" ] && [ ! -L "$1" ] || fail "something exists at $1"
    pass
}

# Everything below a folder, one line each: type (d, f, l) and relative path,
# sorted; links also show their target.

tree_of() {
    (cd "$1" && find . -mindepth 1 \( -type l -printf '%y %P -> %l\n' \) -o -printf '%y %P\n' | LC_ALL=C sort)
}

# The tree below $1 must be exactly the lines on standard input.
expect_tree() {
    [ -d "$1" ] || fail "no folder at $1"
    tree_of "$1" >"$E2E/actual"
    compare_with_input "tree below $1" < <(LC_ALL=C sort)
}

# The plug-in bundle $1 must be exactly what its seal
# (Contents/_CodeSignature/CodeResources) lists: every file byte-exact, every
# link with its text, nothing else (tests/e2e/seal).
SEAL=/opt/stowhand/tests/seal
expect_sealed() {
    "$SEAL" check "$1" 2>"$E2E/seal.log" || fail "bundle $1 is not whole: $(cat "$E2E/seal.log")"
    pass
}

# Stand-ins: each call is one line in $STANDIN_LOG, the program's name and
# then each argument quoted as bash's printf %q does.
standin_calls() {
    cat "$STANDIN_LOG" 2>/dev/null || true
}

# The stand-in calls must be exactly the lines on standard input.
expect_calls() {
    standin_calls >"$E2E/actual"
    compare_with_input "stand-in calls"
}

# Sets a stand-in's behaviour: standin_set TOOL KEY VALUE (see standins/).
standin_set() {
    printf '%s' "$3" >"/var/standin/$1.$2"
}

# A separate small file system, for cross-volume moves and full disks.
mount_tmpfs() {
    mkdir -p "$1"
    mount -t tmpfs -o "size=${2:-64m}" tmpfs "$1"
}

# --- Volumes in user space (FUSE): each runs as a process of the case,
# bounded in time, and is unmounted when the case's shell exits, whatever
# ended it (a process left behind would keep the sandbox alive).

USER_SPACE_MOUNTS=()
USER_SPACE_PIDS=()
FOLDFS=/opt/stowhand/tests/foldfs.py
kMountWaitRounds=100

unmount_user_space_volumes() {
    local index
    for ((index = ${#USER_SPACE_MOUNTS[@]} - 1; index >= 0; index--)); do
        umount "${USER_SPACE_MOUNTS[index]}" 2>/dev/null || umount -l "${USER_SPACE_MOUNTS[index]}" 2>/dev/null
    done
    for index in "${!USER_SPACE_PIDS[@]}"; do
        kill "${USER_SPACE_PIDS[index]}" 2>/dev/null
        wait "${USER_SPACE_PIDS[index]}" 2>/dev/null
    done
    USER_SPACE_MOUNTS=()
    USER_SPACE_PIDS=()
}

# Starts "$@" (a FUSE program in the foreground, at most 120 seconds) and
# waits until $1's mount point (the last argument) is mounted.
start_user_space_volume() {
    local point=${!#} round
    [ ${#USER_SPACE_MOUNTS[@]} -gt 0 ] || trap unmount_user_space_volumes EXIT
    timeout 120 "$@" </dev/null >>"$E2E/fuse.log" 2>&1 &
    USER_SPACE_PIDS+=($!)
    USER_SPACE_MOUNTS+=("$point")
    for ((round = 0; round < kMountWaitRounds; round++)); do
        mountpoint -q "$point" && return 0
        sleep 0.1
    done
    fail "no volume was mounted at $point: $(cat "$E2E/fuse.log")"
}

# Mounts folder $1 at $2 so that every entry there looks root's (owner and
# group), whoever owns it: a macOS volume that ignores ownership (an
# external drive, a disk image a user mounted) as root sees it. The user
# still changes the entries through $1.
mount_ignoring_ownership() {
    mkdir -p "$2"
    start_user_space_volume bindfs -f -o allow_other --force-user=root --force-group=root "$1" "$2"
}

# Mounts folder $1 at $2 through tests/e2e/oddfs.c in mode $3 (plain,
# few-blocks: see there). Returns 1, mounting nothing, when the odd volume
# was not built (no libfuse3): the case then says why it skips that part.
ODDFS=/opt/stowhand/bin/oddfs
mount_oddfs() {
    [ -x "$ODDFS" ] || return 1
    mkdir -p "$2"
    start_user_space_volume "$ODDFS" --mode "$3" "$1" "$2"
}

# Mounts folder $1 at $2 through tests/e2e/foldfs.py: names are looked up by
# Unicode case folding after normalisation, as on a case-insensitive APFS
# volume ("Syſtemconfiguration" reaches "SystemConfiguration").
mount_foldfs() {
    mkdir -p "$2"
    start_user_space_volume /usr/bin/python3 "$FOLDFS" "$1" "$2"
}

# Makes the hard link $2 to the entry $1 (a symbolic link itself, not what
# it leads to) on a user's behalf. macOS lets any user hard-link any entry
# of the same volume; Linux refuses a user that does not own the entry
# (fs.protected_hardlinks), a setting of the whole host, so the fixture
# makes the link as root: the link is what the user could make on macOS.
hard_link_for_user() {
    ln -P "$1" "$2"
}

# Runs the tool like run_tool, ending it when it takes more than $1 seconds
# (a hang is a failure of its own).
run_tool_within() {
    local seconds=$1
    shift
    STATUS=0
    timeout "$seconds" "$STOWHAND" "$@" >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    [ "$STATUS" != 124 ] || fail "the tool did not end within $seconds seconds"
}

# The exit status must be 1 and standard error must hold a line that starts
# with the refusal to follow the symbolic link $1 (the path up to and
# including the link); the rest of the sentence is the tool's.
expect_link_refused() {
    [ "$STATUS" = 1 ] || fail "exit status $STATUS, expected 1 for the link $1"
    REFUSAL="refusing to follow symbolic link '$1'" \
        awk 'index($0, ENVIRON["REFUSAL"]) == 1 { found = 1 } END { exit !found }' "$E2E/stderr" ||
        fail "no refusal of the link '$1' on standard error"
    pass
}

# --- Attack cases: a local user without administrator rights, and what they
# must never gain.

ATTACKER=/opt/stowhand/bin/attacker
ATTACKER_STOP=$E2E/attacker.stop
ATTACKER_PID=
STAFF_GID=50

# Adds two staff members without administrator rights, alice (501, the
# caller's user in the cases) and bob (502), with homes in /Users, and makes
# /Users/Shared a folder everyone may write, with the sticky bit, as on macOS.
add_local_users() {
    getent group staff >/dev/null || echo "staff:x:$STAFF_GID:" >>/etc/group
    echo "alice:x:501:$STAFF_GID:Alice:/Users/alice:/bin/sh" >>/etc/passwd
    echo "bob:x:502:$STAFF_GID:Bob:/Users/bob:/bin/sh" >>/etc/passwd
    mkdir -p /Users/alice /Users/bob
    chown alice:staff /Users/alice
    chown bob:staff /Users/bob
    chmod 1777 /Users/Shared
}

# Runs a command as the given user (alice, bob), group staff, no other groups.
as_user() {
    local user=$1
    shift
    setpriv --reuid="$(id -u "$user")" --regid="$STAFF_GID" --clear-groups -- "$@"
}

# Starts the attacker program as alice in the background, with the given
# actions (see tests/e2e/attacker.c), for at most 20 seconds.
start_attacker() {
    [ -x "$ATTACKER" ] || fail "no attacker program at $ATTACKER (STOWHAND_ATTACKER unset?)"
    rm -f "$ATTACKER_STOP"
    as_user alice "$ATTACKER" --for 20 --stop "$ATTACKER_STOP" "$@" >>"$E2E/attacker.log" 2>&1 &
    ATTACKER_PID=$!
}

stop_attacker() {
    [ -n "$ATTACKER_PID" ] || return 0
    : >"$ATTACKER_STOP"
    wait "$ATTACKER_PID" || fail "the attacker failed: $(cat "$E2E/attacker.log")"
    ATTACKER_PID=
}

# Owner, group, mode, type, size, link target and content of everything at
# and below the given paths, one line each.
describe_protected() {
    find "$@" -printf '%y %u:%g %#m %s %p -> %l\n' \( -type f -exec md5sum {} + \) | LC_ALL=C sort
}

# Remembers what the user must never gain: the given root files and folders,
# as they are now. expect_protected checks that nothing of it changed.
protect() {
    printf '%s\n' "$@" >"$E2E/protected.paths"
    describe_protected "$@" >"$E2E/protected.before"
}

expect_protected() {
    local paths=()
    mapfile -t paths <"$E2E/protected.paths"
    describe_protected "${paths[@]}" >"$E2E/protected.after" 2>&1
    if ! cmp -s "$E2E/protected.before" "$E2E/protected.after"; then
        diff -u --label before --label after "$E2E/protected.before" "$E2E/protected.after" >&2 || true
        fail "files the user must not gain were changed${1:+ ($1)}"
    fi
    pass
}

# A signature report as the platform prints it for a package signed by us.
write_signed_report() {
    cat >/var/standin/pkgutil.report <<REPORT
Package "$1":
   Status: signed by a developer certificate issued by Apple for distribution
   Certificate Chain:
    1. Developer ID Installer: QUILLMOOR PRODUCTIONS LTD (R7TB2XN59E)
    2. Developer ID Certification Authority
    3. Apple Root CA
REPORT
}

# Writes each named file below $1 with its own relative path as content
# (one mkdir for all folders: starting programs is slow on small machines).
make_files() {
    local root=$1 name folders=()
    shift
    for name in "$@"; do [[ "$name" != */* ]] || folders+=("$root/${name%/*}"); done
    mkdir -p "$root" "${folders[@]}"
    for name in "$@"; do printf '%s' "$name" >"$root/$name"; done
}

# Records the given folders as made by an earlier run of the tool for a
# content or shared folder (by device and inode, as the tool records them).
record_made_folders() {
    local store="/Library/Application Support/Stowhand"
    mkdir -p "$store"
    stat -c '%d %i' "$@" >>"$store/made-folders"
}
