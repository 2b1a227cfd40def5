# A local user against what she types into the manager application: the
# content folder (--blobPath), the shared folder (--sharedUserPath), the
# product's name; and two runs of the tool at once. Root never does for her
# what she could not have done herself, and runs never overlap.

DOWNLOADS=/Users/Shared/Downloads
PRODUCT=$DOWNLOADS/Alpha
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
TOOL_FOLDER="/Library/Application Support/Stowhand"
RUN_LOCK="$TOOL_FOLDER/run.lock"
NKS_DB="/Users/Shared/NI Resources/dist_database/Quillmoor"
BUNDLE=/Library/Audio/Plug-Ins/Components/Other.component
NOT_QUALIFIED="is not the caller's user's and not in a folder she may write"

# Root's folders that run or load what is in them, each with a file of
# root's; alice and bob with their homes; a volume of alice's.
trust_fixture() {
    add_local_users
    local folder
    for folder in /etc/periodic/daily /etc/sudoers.d /usr/local/bin \
        /Library/Security/SecurityAgentPlugins /Library/Audio/Plug-Ins/HAL "$BUNDLE/Contents/MacOS"; do
        mkdir -p "$folder"
        printf 'root\n' >"$folder/root-file"
    done
    mkdir -p "$DOWNLOADS" /Users/bob/Content
    chown alice:staff "$DOWNLOADS"
    chown bob:staff /Users/bob/Content
    mkdir -p /Volumes/Alice
    mount -t tmpfs -o size=8m,uid=501,gid=50,mode=0755 tmpfs /Volumes/Alice
}

# Alice's download with one content file and a license.
make_alice_download() {
    rm -rf "$PRODUCT"
    make_files "$PRODUCT" "Samples/s.blob" "License.txt"
    chown -R alice:staff "$PRODUCT"
}

# Owner and mode of $1 and of root-file in it, as one line.
describe_folder() {
    stat -c '%U:%G %a' "$1" "$1/root-file" 2>&1 | tr '\n' ' '
}

# A content folder is made and filled only where its nearest existing folder
# qualifies for the caller's user; elsewhere the command ends before
# anything changes. The rows run in order: a vendor folder the tool made for
# one product takes the next one.
case_content_folder_only_where_the_user_could_put_it() {
    trust_fixture
    mkdir -p /Users/Shared/Existing /Users/Shared/Legacy
    chown alice:staff /Users/Shared/Existing
    local content caller expected
    while IFS='|' read -r content caller expected; do
        make_alice_download
        SUDO_USER=$caller run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$content" --pluginFormats ""
        if [ "$expected" = refused ]; then
            expect_exit 1
            local nearest=$content
            while [ ! -d "$nearest" ]; do nearest=${nearest%/*}; done
            expect_stderr <<<"refusing content folder '$content': '$nearest' $NOT_QUALIFIED"
            expect_file "$PRODUCT/Samples/s.blob" "Samples/s.blob"
            expect_absent "$INSTALL"
            expect_absent "$content/Samples"
        else
            expect_exit 0
            expect_file "$content/Samples/s.blob" "Samples/s.blob"
        fi
        rm -rf "$INSTALL"
    done <<TABLE
/etc/periodic/daily|alice|refused
/etc/sudoers.d|alice|refused
/usr/local/bin|alice|refused
/Library/Security/SecurityAgentPlugins|alice|refused
/Library/Audio/Plug-Ins/HAL/New|alice|refused
$BUNDLE/Contents/MacOS|alice|refused
/Users/Shared/Legacy/Content|alice|refused
/Users/bob/Content|alice|refused
/Users/Shared/Quillmoor/Alpha Keys Content|alice|placed
/Users/Shared/Quillmoor/Beta Keys Content|alice|placed
/Users/Shared/Quillmoor/Deep/Er/Content|alice|placed
/Users/Shared/Quillmoor/Deep/Er/More|bob|placed
/Users/Shared/Existing/Content|alice|placed
/Users/Shared/Existing/Content/Bob|bob|refused
/Users/alice/Music/Content|alice|placed
/Volumes/Alice/Content|alice|placed
/etc/periodic/daily|root|placed
TABLE
    # Nothing of root's changed where she was refused.
    [ "$(describe_folder /etc/sudoers.d)" = "root:root 755 root:root 644 " ] ||
        fail "/etc/sudoers.d: $(describe_folder /etc/sudoers.d)"
    pass
    # The vendor folder the tool made stays root's, and only root may change it.
    [ "$(stat -c '%U %a' /Users/Shared/Quillmoor)" = "root 755" ] ||
        fail "vendor folder: $(stat -c '%U %a' /Users/Shared/Quillmoor)"
    pass
    umount /Volumes/Alice
}

# The hand-over's top folder (the parent of --sharedUserPath) must qualify:
# root's folders that are not the tool's own for her, and another user's,
# are not handed over (one line each), and the command goes on.
case_hand_over_only_of_folders_that_qualify() {
    trust_fixture
    local top caller expected
    while IFS='|' read -r top caller expected; do
        make_alice_download
        SUDO_USER=$caller run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --sharedUserPath "$top/Library" --pluginFormats ""
        expect_exit 0
        expect_file "$INSTALL/License.txt" "License.txt"
        expect_stdout_line "Setting ownership to user: $caller for: $top"
        if [ "$expected" = kept ]; then
            expect_stderr <<<"not handing over '$top': it is not the caller's user's and not in a folder she may write"
            [ "$(describe_folder "$top")" = "root:root 755 root:root 644 " ] ||
                fail "$top was changed: $(describe_folder "$top")"
        else
            expect_stderr </dev/null
            [ "$(stat -c '%U' "$top")" = "$caller" ] || fail "$top is $(stat -c '%U' "$top")'s"
        fi
        pass
        rm -rf "$INSTALL"
    done <<TABLE
/etc/periodic/daily|alice|kept
/etc/sudoers.d|alice|kept
/usr/local/bin|alice|kept
/Library/Security/SecurityAgentPlugins|alice|kept
/Library/Audio/Plug-Ins/HAL|alice|kept
$BUNDLE/Contents/MacOS|alice|kept
/Users/Shared/Quillmoor/Alpha Keys Content|alice|handed
/Users/alice/Music/Shared|alice|handed
/Volumes/Alice/Shared|alice|handed
TABLE
    # Another user's folder is never handed over; nothing is made where
    # the nearest folder does not qualify.
    make_alice_download
    SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --sharedUserPath /Users/bob/Content/Library \
        --pluginFormats ""
    expect_exit 0
    expect_stderr <<<"not handing over '/Users/bob/Content': it $NOT_QUALIFIED"
    [ "$(stat -c '%U' /Users/bob/Content)" = bob ] || fail "bob's folder was handed over"
    pass
    rm -rf "$INSTALL"
    make_alice_download
    SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --sharedUserPath /etc/periodic/daily/New/Library \
        --pluginFormats ""
    expect_exit 0
    expect_stderr <<<"not handing over '/etc/periodic/daily/New': it $NOT_QUALIFIED"
    expect_absent /etc/periodic/daily/New
    umount /Volumes/Alice
}

# A folder where every user may add entries but remove only her own
# (sticky: /Users/Shared, /var/tmp, a drop folder of root's) is a place to
# make a content or shared folder in, never one to fill or hand over itself:
# bob's folder and root's secret there stay theirs. Made inside, the same
# folders are filled and handed over.
case_sticky_folders_are_not_filled_or_handed_over() {
    trust_fixture
    mkdir -p /Users/Shared/Drop
    chmod 1777 /Users/Shared/Drop /var/tmp
    local folder handOver
    # sticky folder | whether a hand-over of it is tried (a system folder is
    # refused as such)
    while IFS='|' read -r folder handOver; do
        rm -rf "$folder/Samples" "$folder/root-secret"
        as_user bob mkdir "$folder/Samples"
        as_user bob sh -c "printf bob >'$folder/Samples/s.blob'"
        printf 'secret\n' >"$folder/root-secret"
        chmod 0600 "$folder/root-secret"
        make_alice_download
        SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$folder" --pluginFormats ""
        expect_exit 1
        expect_stderr <<<"refusing content folder '$folder': '$folder' $NOT_QUALIFIED"
        expect_file "$folder/Samples/s.blob" bob
        expect_file "$PRODUCT/Samples/s.blob" "Samples/s.blob"
        expect_absent "$INSTALL"
        [ "$handOver" = yes ] || continue
        SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --sharedUserPath "$folder/Library" --pluginFormats ""
        expect_exit 0
        expect_stderr <<<"not handing over '$folder': it $NOT_QUALIFIED"
        [ "$(stat -c '%U:%G %a' "$folder" "$folder/root-secret" "$folder/Samples" | tr '\n' ' ')" \
            = "root:root 1777 root:root 600 bob:staff 755 " ] ||
            fail "$folder was handed over: $(ls -la "$folder")"
        pass
        rm -rf "$INSTALL"
        make_alice_download
        SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$folder/Alpha Content" \
            --sharedUserPath "$folder/Alpha Content/Library" --pluginFormats ""
        expect_exit 0
        expect_stderr </dev/null
        expect_file "$folder/Alpha Content/Samples/s.blob" "Samples/s.blob"
        [ "$(stat -c '%U' "$folder/Alpha Content")" = alice ] || fail "$folder/Alpha Content was not handed over"
        pass
        rm -rf "$INSTALL"
    done <<'TABLE'
/Users/Shared|no (a system folder)
/var/tmp|yes
/Users/Shared/Drop|yes
TABLE
}

# A content folder she may fill is hers, not the folders another user keeps
# in it (she handed it to the group staff): bob's folder there is not filled
# with her files, and the command ends before anything changes. Root's
# folders there, and hers, are filled.
case_content_goes_into_no_folder_of_another_user() {
    trust_fixture
    local content=/Users/Shared/Existing owner
    mkdir -p "$content"
    chown alice:staff "$content"
    chmod 2775 "$content"
    as_user bob mkdir -p "$content/Samples"
    as_user bob sh -c "printf bob >'$content/Samples/s.blob'"
    make_alice_download
    SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$content" --pluginFormats ""
    expect_exit 1
    expect_stderr <<<"failed to move the files of '$content/Samples': it belongs to another user"
    expect_file "$content/Samples/s.blob" bob
    expect_file "$PRODUCT/Samples/s.blob" "Samples/s.blob"
    expect_absent "$INSTALL"
    for owner in root alice; do
        rm -rf "$content/Samples" "$INSTALL"
        mkdir "$content/Samples"
        chown "$owner" "$content/Samples"
        make_alice_download
        SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$content" --pluginFormats ""
        expect_exit 0
        expect_file "$content/Samples/s.blob" "Samples/s.blob"
    done
}

# A product name is one name: with '/', '.' or '..', or a control character
# it is refused before anything changes, also when it is not the first
# product of the command.
case_product_name_is_one_name() {
    trust_fixture
    local name shown
    while IFS='|' read -r name shown; do
        name=$(printf "$name")
        make_alice_download
        make_files "$PRODUCT" "NKS_Resources/dist_database/p.db"
        chown -R alice:staff "$PRODUCT"
        make_files "$DOWNLOADS/Beta" "License.txt"
        SUDO_USER=alice run_tool_within 30 --install-products "$DOWNLOADS/Beta|Beta Keys|$PRODUCT|$name" \
            --installationPath "$INSTALL" --pluginFormats ""
        expect_exit 1
        expect_stderr <<<"invalid product name $shown"
        expect_file "$PRODUCT/NKS_Resources/dist_database/p.db" "NKS_Resources/dist_database/p.db"
        expect_file "$DOWNLOADS/Beta/License.txt" "License.txt"
        expect_absent "$INSTALL"
        expect_absent /etc/periodic/p.db
    done <<'TABLE'
../../../../../etc/periodic|"../../../../../etc/periodic": it holds '/'
..|"..": it is '.' or '..'
.|".": it is '.' or '..'
a/b|"a/b": it holds '/'
line\nbreak|"line\nbreak": it holds a control character
tab\there|"tab\there": it holds a control character
TABLE
    expect_absent "$NKS_DB"
}

# --- One run at a time

# Runs the tool in the background with its flock(2) held 3 seconds longer
# (strace delays the call's return), its output in $E2E/first.*.
start_first_run() {
    FIRST_TOOL=
    # A traced program's leak check cannot stop its threads (the sanitizer
    # build's LeakSanitizer would fail at exit): off for this run alone.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        strace -f -o /dev/null -e trace=flock -e inject=flock:delay_exit="${FIRST_HOLD:-3000000}" \
        "$STOWHAND" "$@" >"$E2E/first.stdout" 2>"$E2E/first.stderr" &
    FIRST_PID=$!
    # Until the tool (strace's child) holds a lock; /proc/locks is looked
    # at, not tried, so that the first run never finds the lock taken.
    local round
    for ((round = 0; round < 200; round++)); do
        FIRST_TOOL=$(cat "/proc/$FIRST_PID/task/$FIRST_PID/children" 2>/dev/null)
        FIRST_TOOL=${FIRST_TOOL%% }
        [ -n "$FIRST_TOOL" ] && grep -qE "FLOCK +ADVISORY +WRITE +$FIRST_TOOL " /proc/locks && return 0
        sleep 0.05
    done
    fail "the first run never took the lock"
}

make_product_for_lock() {
    rm -rf "$PRODUCT"
    make_files "$PRODUCT" "License.txt" "Documentation/d1.pdf" "Documentation/d2.pdf"
}

# A second run waits for the first, says so, and then does its work on what
# the first one left: an uninstall started during the install removes all
# of it.
case_a_second_run_waits_for_the_first() {
    trust_fixture
    make_product_for_lock
    start_first_run --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL" --pluginFormats ""
    run_tool_within 60 --uninstall-product "Alpha Keys" --progress
    wait "$FIRST_PID" || fail "the first run failed: $(cat "$E2E/first.stderr")"
    expect_exit 0
    expect_stdout_line "Waiting for another run of stowhand to finish (at most 600 seconds)..."
    grep -qxF "progress: {\"command\":\"uninstall-product\",\"phase\":\"waiting\",\"item\":\"$RUN_LOCK\",\"filesDone\":0}" \
        "$E2E/stdout" || fail "no waiting progress line"
    pass
    expect_absent "$INSTALL/License.txt"
    expect_absent "$PRODUCT"
    # Dry runs and the commands that only read take no lock: they never wait.
    make_product_for_lock
    start_first_run --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL" --pluginFormats ""
    local command
    for command in "--list-products" "--verify-product Alpha" "--delete /Library/Audio/Plug-Ins/VST3/Old.vst3 --dry-run"; do
        # shellcheck disable=SC2086
        STOWHAND_LOCK_WAIT_SECONDS=0 run_tool_within 10 $command
        expect_no_stdout_line "Waiting for another run of stowhand to finish (at most 0 seconds)..."
    done
    wait "$FIRST_PID" || fail "the first run failed: $(cat "$E2E/first.stderr")"
}

# A run that waits too long gives up before it changes anything; a run
# killed with the lock held leaves no lock; a link planted at the lock's
# name is not followed.
case_a_run_gives_up_and_a_killed_run_leaves_no_lock() {
    trust_fixture
    mkdir -p /Library/Audio/Plug-Ins/VST3/Old.vst3
    make_product_for_lock
    # Held long enough for a slow machine to start the second run meanwhile.
    FIRST_HOLD=10000000 start_first_run --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --pluginFormats ""
    STOWHAND_LOCK_WAIT_SECONDS=1 run_tool_within 30 --delete /Library/Audio/Plug-Ins/VST3/Old.vst3
    expect_exit 1
    expect_stdout <<'OUT'
Waiting for another run of stowhand to finish (at most 1 seconds)...
OUT
    expect_stderr <<<"another run of stowhand still runs after 1 seconds: giving up"
    expect_dir /Library/Audio/Plug-Ins/VST3/Old.vst3
    wait "$FIRST_PID" || fail "the first run failed: $(cat "$E2E/first.stderr")"

    make_product_for_lock
    FIRST_HOLD=5000000 start_first_run --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --pluginFormats ""
    # The tool itself, not strace: a tracer's death would let it run on.
    kill -9 "$FIRST_TOOL"
    wait "$FIRST_PID" 2>/dev/null
    # Killed while it held the lock, before any change.
    expect_file "$PRODUCT/License.txt" "License.txt"
    STOWHAND_LOCK_WAIT_SECONDS=0 run_tool_within 30 --delete /Library/Audio/Plug-Ins/VST3/Old.vst3
    expect_exit 0
    expect_no_stdout_line "Waiting for another run of stowhand to finish (at most 0 seconds)..."
    expect_absent /Library/Audio/Plug-Ins/VST3/Old.vst3

    rm -f "$RUN_LOCK"
    mkdir -p /etc/victim
    printf 'root\n' >/etc/victim/file
    ln -s /etc/victim/file "$RUN_LOCK"
    mkdir -p /Library/Audio/Plug-Ins/VST3/Old.vst3
    run_tool_within 30 --delete /Library/Audio/Plug-Ins/VST3/Old.vst3
    expect_exit 1
    expect_stderr <<<"failed to take the run lock '$RUN_LOCK': it is a symbolic link"
    expect_file /etc/victim/file "root
"
    expect_dir /Library/Audio/Plug-Ins/VST3/Old.vst3
}

# --- Bounded before the first change

# A product deeper than 256 levels, or one that would place a path longer
# than the platform allows (PATH_MAX: 4096 bytes here, 1024 on macOS), is
# refused before anything changes.
case_products_beyond_the_bounds_are_refused() {
    trust_fixture
    local levels name file expected path index long
    long=$(printf 'n%.0s' {1..255})
    # levels | folder name | file name | refusal. The second product's paths
    # fit below the product folder but not at the installation path, 21
    # bytes longer.
    while IFS='|' read -r levels name file expected; do
        rm -rf "$PRODUCT"
        path=$PRODUCT/Files
        for ((index = 0; index < levels; index++)); do path+=/${name/LONG/$long}; done
        file=${file/F210/$(printf 'f%.0s' {1..210})}
        mkdir -p "$path"
        printf 'bottom' >"$path/$file"
        chown -R alice:staff "$PRODUCT"
        SUDO_USER=alice run_tool_within 60 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --pluginFormats ""
        expect_exit 1
        grep -qF "product 'Alpha Keys' $expected" "$E2E/stderr" || fail "no refusal: $(cat "$E2E/stderr")"
        pass
        expect_file "$path/$file" bottom
        expect_absent "$INSTALL"
    done <<'TABLE'
256|d|bottom.txt|is deeper than 256 levels: '/Library/Application Support/Quillmoor/Alpha Keys/Files/d/d/
15|LONG|F210|would place a path longer than 4095 bytes: '/Library/Application Support/Quillmoor/Alpha Keys/Files/nnn
TABLE
}
