# Trust by identity: what a local user without administrator rights can
# produce that looks like root's, or like a name the tool protects, and what
# the tool must never do with it. The user's hard links are made by the
# fixture (hard_link_for_user), her volumes that ignore ownership are bindfs
# mounts (mount_ignoring_ownership), and a volume that folds names is
# tests/e2e/foldfs.py (mount_foldfs).

DOWNLOADS=/Users/Shared/Downloads
PRODUCT=$DOWNLOADS/Alpha
VENDOR_SHARED=/Users/Shared/Quillmoor
CONTENT="$VENDOR_SHARED/Alpha Keys Content"
NKS_ROOT="/Users/Shared/NI Resources"
NKS_DB="$NKS_ROOT/dist_database/Quillmoor"
INSTALL="/Library/Application Support/Quillmoor/Alpha Keys"
SERVICE_CENTER="/Library/Application Support/Native Instruments/Service Center"
VST3=/Library/Audio/Plug-Ins/VST3
VICTIM=/etc/victim
ROOT_VOLUME_LINK="/Volumes/Macintosh HD"
DRIVE=/Volumes/Drive
SKIPPED_PREFERENCE='SKIPPED: platform preference file not installed: '
SKIPPED_DELETION='SKIPPED: Path not whitelisted for deletion: '

# Alpha Keys installed before: the shared folders were handed to alice.
# Root's folders that she would like to write into, and root's link to the
# root folder that every Mac has (/Volumes/Macintosh HD).
identity_fixture() {
    add_local_users
    mkdir -p "$DOWNLOADS" "$CONTENT" "$NKS_DB" "$SERVICE_CENTER" "$VICTIM/daily" /Volumes
    chown -R alice:staff "$DOWNLOADS" "$VENDOR_SHARED" "$NKS_ROOT"
    chmod -R g+rwx "$VENDOR_SHARED" "$NKS_ROOT"
    printf '#!/bin/sh\n' >"$VICTIM/daily/500.daily"
    chmod 0755 "$VICTIM/daily/500.daily"
    printf 'root secret\n' >"$VICTIM/secret"
    chmod 0600 "$VICTIM/secret"
    printf 'root notes\n' >"$VICTIM/public"
    chmod 0644 "$VICTIM/public"
    ln -s / "$ROOT_VOLUME_LINK"
}

# Alice's unpacked download at $1 with the given files (each holding its own
# name), all hers.
make_alice_download() {
    make_files "$@"
    chown -R alice:staff "$1"
}

install_alpha_as_alice() {
    SUDO_USER=alice run_tool_within 60 --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$CONTENT" --sharedUserPath "$CONTENT/Library" "$@"
}

# owner:group mode of $1 (a link itself, not what it leads to).
owner_and_mode() {
    stat -c '%U:%G %a' "$1"
}

expect_owner_and_mode() {
    [ "$(owner_and_mode "$1")" = "$2" ] || fail "$1 is $(owner_and_mode "$1"), expected $2"
    pass
}

# A symbolic link is root's only with one name, in a folder no other user
# could write: a hard link to root's own link (any user may make one on
# macOS) or root's link in alice's folder is her link, followed only into
# her own folders. Root's link in root's folder is still followed.
case_hard_links_to_root_links_are_the_users_links() {
    identity_fixture
    mkdir -p /opt/plugins/VST3
    protect "$VICTIM" /etc/passwd /etc/group
    # the link | how it is made | product file that would land in root's folder | verdict
    while IFS='|' read -r link made file verdict; do
        rm -rf "$PRODUCT" "$INSTALL" "$NKS_DB/Alpha Keys" "$CONTENT/Samples"
        make_alice_download "$PRODUCT" "$file" License.txt
        case $made in
            hard-link) hard_link_for_user "$ROOT_VOLUME_LINK" "$link" ;;
            root-link) ln -s / "$link" ;;
            root-link-in-root-folder) rm -rf "$link" && ln -s /opt/plugins/VST3 "$link" ;;
        esac
        install_alpha_as_alice
        expect_protected "$link ($made)"
        if [ "$verdict" = refused ]; then
            expect_link_refused "$link"
        else
            expect_exit 0
            expect_file "/opt/plugins/VST3/${file#VST3/}" "$file"
        fi
        rm -f "$link"
    done <<TABLE
$NKS_DB/Alpha Keys|hard-link|NKS_Resources/dist_database/etc/victim/daily/500.daily|refused
$CONTENT/Samples|hard-link|Samples/etc/victim/daily/evil.blob|refused
$CONTENT/Samples|root-link|Samples/etc/victim/daily/evil.blob|refused
$VST3|root-link-in-root-folder|VST3/Alpha Keys.vst3/Contents/Info.plist|followed
TABLE
}

# The copy fallback (a content folder on another volume: alice's disk image
# mounted on the folder she was handed) reads a product file only when alice
# could read it, and never copies another user's file that has a second
# name: otherwise the single-name copy, handed to her, is a copy of root's
# secret. Her hard links are made by the fixture.
case_copies_read_nothing_the_user_could_not() {
    identity_fixture
    printf 'bob notes\n' >/Users/bob/notes.txt
    chown bob:staff /Users/bob/notes.txt
    chmod 0644 /Users/bob/notes.txt
    mount -t tmpfs -o size=16m,uid=501,gid=50,mode=2775 tmpfs "$CONTENT"
    protect "$VICTIM" /Users/bob
    # the file alice links into her product | its content | verdict
    while IFS='|' read -r source content verdict; do
        rm -rf "$PRODUCT" "$INSTALL" "${CONTENT:?}"/*
        make_alice_download "$PRODUCT" Samples/mine.blob
        hard_link_for_user "$source" "$PRODUCT/Samples/key.blob"
        install_alpha_as_alice
        expect_protected "$source linked into the product"
        if [ "$verdict" = refused ]; then
            expect_exit 1
            grep -qF "'$PRODUCT/Samples/key.blob'" "$E2E/stderr" ||
                fail "the refusal does not name the file: $(cat "$E2E/stderr")"
            pass
            [ -z "$(grep -rlF "$content" "$CONTENT")" ] ||
                fail "the content of $source was copied: $(grep -rlF "$content" "$CONTENT")"
            pass
        else
            expect_exit 0
            expect_file "$CONTENT/Samples/key.blob" "$content"$'\n'
        fi
    done <<TABLE
$VICTIM/secret|root secret|refused
/Users/bob/notes.txt|bob notes|refused
$VICTIM/public|root notes|copied
TABLE
    umount "$CONTENT"
}

# The shared folder is handed to alice, but only what is root's or already
# hers: another user's file or folder there keeps owner, group and mode
# (and the folder's content is not entered), with one line each.
case_hand_over_leaves_other_users_entries() {
    identity_fixture
    make_files "$CONTENT/Presets" root.txt alice.txt bob.txt Bob/inner.txt
    chown alice:staff "$CONTENT/Presets/alice.txt"
    chmod 0600 "$CONTENT/Presets/alice.txt"
    chown -R bob:staff "$CONTENT/Presets/bob.txt" "$CONTENT/Presets/Bob"
    chmod 0600 "$CONTENT/Presets/bob.txt" "$CONTENT/Presets/Bob/inner.txt"
    chmod 0700 "$CONTENT/Presets/Bob"
    make_alice_download "$PRODUCT" Samples/s.blob
    install_alpha_as_alice
    expect_exit 0
    LC_ALL=C sort "$E2E/stderr" >"$E2E/actual"
    compare_with_input "standard error (sorted)" <<ERR
not handing over '$CONTENT/Presets/Bob': it belongs to another user
not handing over '$CONTENT/Presets/bob.txt': it belongs to another user
ERR
    # entry | owner and mode afterwards
    while IFS='|' read -r entry expected; do
        expect_owner_and_mode "$CONTENT/$entry" "$expected"
    done <<TABLE
Presets/root.txt|alice:staff 674
Presets/alice.txt|alice:staff 670
Presets/bob.txt|bob:staff 600
Presets/Bob|bob:staff 700
Presets/Bob/inner.txt|bob:staff 600
Samples/s.blob|alice:staff 674
TABLE
}

# A delete item that is a protected folder itself, or that belongs to a user
# other than root and the caller's user, or holds a folder of such a user
# (bob's presets in alice's folder, bob's folder in root's), is not
# whitelisted: its line, and the other items go on. A file of bob's in her
# folder is one she could remove herself: it goes with it. The first item
# is what a caller builds from a content folder alice named
# "Lib|/Library/Audio/Plug-Ins/VST3|/Users/bob/Music/VST Presets|x": the
# tool cannot tell the "|" inside it from the separators, so it must refuse
# the protected items it yields.
case_delete_refuses_protected_folders_and_other_users_items() {
    identity_fixture
    make_files "$VST3" "Real.vst3/Contents/Info.plist"
    make_files /Library/Audio/Plug-Ins/VST "Real.vst/Contents/Info.plist"
    make_files /Users/bob/Music "VST Presets/Lead.vstpreset"
    make_files /Users/Shared "Loose.blob"
    make_files "$VENDOR_SHARED" "Root.vst3/x" "Alice.vst3/x" "Bob.vst3/x" \
        "Mixed.vst3/Alice/x" "Mixed.vst3/Bob/p.txt" "Held.vst3/Bob/p.blob" "Given.vst3/Bob.blob"
    chown -R alice:staff "$VENDOR_SHARED/Alice.vst3" "$VENDOR_SHARED/Mixed.vst3" "$VENDOR_SHARED/Given.vst3"
    chown -R bob:staff /Users/bob "$VENDOR_SHARED/Bob.vst3" "$VENDOR_SHARED/Mixed.vst3/Bob" \
        "$VENDOR_SHARED/Held.vst3/Bob" "$VENDOR_SHARED/Given.vst3/Bob.blob"
    chown -R root:root "$VENDOR_SHARED/Root.vst3"
    mkdir -p /Library/Audio/Plug-Ins/Components /Applications /Users/carol "/Volumes/VST Disk"
    mount_tmpfs "/Volumes/VST Disk" 1m
    make_files "/Volumes/VST Disk" "Kept.vst3/x"
    protect "$VST3" /Library/Audio/Plug-Ins /Library/Preferences /Users/bob /Users/Shared/Loose.blob \
        /Applications /Users/carol "/Volumes/VST Disk" "$VENDOR_SHARED/Bob.vst3" \
        "$VENDOR_SHARED/Mixed.vst3" "$VENDOR_SHARED/Held.vst3"
    local refused=(
        /Library/Audio/Plug-Ins/VST3 "/Users/bob/Music/VST Presets"
        /Library/Audio/Plug-Ins/VST /Library/Audio/Plug-Ins/Components /Library/Preferences
        /Users/Shared /Users/carol /Applications "/Volumes/VST Disk" "$VENDOR_SHARED/Bob.vst3"
        "$VENDOR_SHARED/Mixed.vst3" "$VENDOR_SHARED/Held.vst3"
    )
    local items=("${refused[@]}" "$VENDOR_SHARED/Root.vst3" "$VENDOR_SHARED/Alice.vst3" "$VENDOR_SHARED/Given.vst3")
    local list
    list=$(IFS='|' && echo "${items[*]}")
    SUDO_USER=alice run_tool_within 30 --delete "$VENDOR_SHARED/Lib|$list|x"
    expect_protected
    expect_exit 0
    expect_stdout <<OUT
--delete
deleteFilesAndFolders $((${#items[@]} + 2))
Deleting files finished with code 0
OUT
    printf "$SKIPPED_DELETION%s\n" "${refused[@]}" >"$E2E/expected.err"
    expect_stderr <"$E2E/expected.err"
    expect_absent "$VENDOR_SHARED/Root.vst3"
    expect_absent "$VENDOR_SHARED/Alice.vst3"
    expect_absent "$VENDOR_SHARED/Given.vst3"
    umount "/Volumes/VST Disk"
}

# On a volume that folds names (APFS case-insensitive, here foldfs bound at
# /Library/Preferences) a product's preference file whose name folds onto a
# platform preference would replace it: such names are compared the way
# the volume compares them.
case_folded_names_do_not_reach_platform_preferences() {
    identity_fixture
    local backing=/var/tmp/preferences
    make_files "$backing" .GlobalPreferences.plist com.apple.loginwindow.plist \
        SystemConfiguration/preferences.plist SystemConfiguration/NetworkInterfaces.plist
    mount_foldfs "$backing" /Library/Preferences
    [ -f "/Library/Preferences/Sy$(printf '\u017f')temconfiguration/preferences.plist" ] ||
        fail "the volume does not fold names"
    pass
    protect "$backing/SystemConfiguration" "$backing/.GlobalPreferences.plist" \
        "$backing/com.apple.loginwindow.plist"
    local refused=(
        "Sy$(printf '\u017f')temconfiguration/preferences.plist"
        "$(printf '\u017f')ystemConfiguration/NetworkInterfaces.plist"
        ".GlobalPreference$(printf '\u017f').plist"
        "COM.APPLE.loginwindow.plist"
    )
    make_alice_download "$PRODUCT" "${refused[@]/#/NKS_Resources/}" NKS_Resources/com.quillmoor.alphakeys.plist
    install_alpha_as_alice
    expect_protected
    expect_exit 0
    LC_ALL=C sort "$E2E/stderr" >"$E2E/actual"
    printf "$SKIPPED_PREFERENCE$PRODUCT/NKS_Resources/%s\n" "${refused[@]}" | LC_ALL=C sort |
        compare_with_input "standard error (sorted)"
    expect_file /Library/Preferences/com.quillmoor.alphakeys.plist "NKS_Resources/com.quillmoor.alphakeys.plist"
    [ "$(ls -A "$backing" | wc -l)" = 4 ] || fail "more was installed: $(ls -A "$backing")"
    pass
}

# A volume that ignores ownership (alice's drive or disk image) shows root
# as the owner of everything on it: there, every entry is alice's. Her link
# on it is her link (refused into root's folders), whether the content folder
# lies on her drive or her image is mounted on the content folder she was
# handed; and a link the copy fallback takes from such a volume is not made
# root's in the shared folder, where the next run would trust it.
case_links_on_volumes_ignoring_ownership_are_the_users() {
    identity_fixture
    mkdir -p /Users/alice/Drive /Users/alice/Image
    chown alice:staff /Users/alice/Drive /Users/alice/Image
    mount_ignoring_ownership /Users/alice/Drive "$DRIVE"
    mount_ignoring_ownership /Users/alice/Image "$CONTENT"
    protect "$VICTIM" /etc/passwd
    [ "$(owner_and_mode "$DRIVE")" = "root:root 755" ] || fail "the drive shows $(owner_and_mode "$DRIVE")"
    pass
    # content folder (alice's link Samples in it) | what she made it on
    while IFS='|' read -r content backing; do
        # Each row starts afresh: the refused run of the row before leaves
        # its journal pending, and a run of the same product would go on
        # with it.
        rm -f "/Library/Application Support/Stowhand/Receipts/"*.journal
        rm -rf "$PRODUCT" "$INSTALL" "${backing:?}"/*
        make_alice_download "$PRODUCT" Samples/evil.blob
        as_user alice mkdir -p "$backing/Library"
        as_user alice ln -s "$VICTIM/daily" "$backing/Samples"
        [ "$(stat -c %U "$content/Samples")" = root ] || fail "the link on $content does not look root's"
        pass
        SUDO_USER=alice run_tool_within 60 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$content" --sharedUserPath "$content/Library"
        expect_protected "content folder $content"
        expect_link_refused "$content/Samples"
    done <<TABLE
$DRIVE/Content|/Users/alice/Drive/Content
$CONTENT|/Users/alice/Image
TABLE

    # The product on her drive holds her link in its database.
    rm -f "/Library/Application Support/Stowhand/Receipts/"*.journal
    rm -rf "$PRODUCT" "$INSTALL" /Users/alice/Drive/* /Users/alice/Image/*
    as_user alice mkdir -p /Users/alice/Drive/Alpha/NKS_Resources/dist_database
    as_user alice ln -s "$VICTIM/daily" /Users/alice/Drive/Alpha/NKS_Resources/dist_database/db
    SUDO_USER=alice run_tool_within 60 --install-products "$DRIVE/Alpha|Alpha Keys" \
        --installationPath "$INSTALL"
    expect_exit 0
    if [ -L "$NKS_DB/Alpha Keys/db" ]; then
        expect_owner_and_mode "$NKS_DB/Alpha Keys/db" "alice:staff 777"
    fi
    # The next run follows that link only if it were root's.
    make_alice_download "$PRODUCT" NKS_Resources/dist_database/db/evil
    install_alpha_as_alice
    expect_protected "the link copied from the drive"
}

# What the tool places into folders only root may change (plug-in folders,
# /Library/Preferences, the service folder, the installation path) is not
# writable by others, however the product had it: moved on the same volume
# or copied from alice's drive (whose entries are hers, not root's as they
# look). Folders and files of the product with mode 777.
case_nothing_placed_in_root_folders_is_writable_by_others() {
    identity_fixture
    mkdir -p /Users/alice/Drive
    chown alice:staff /Users/alice/Drive
    mount_ignoring_ownership /Users/alice/Drive "$DRIVE"
    local files=(
        "VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys"
        "NKS_Resources/com.quillmoor.alphakeys.plist"
        "NKS_Resources/Alpha Keys.xml"
        "Tools/helper"
    )
    # where the product is | owner of what is placed
    while IFS='|' read -r product owner; do
        rm -rf "$PRODUCT" "$INSTALL" "$VST3" /Library/Preferences/com.quillmoor.alphakeys.plist \
            "$SERVICE_CENTER/Alpha Keys.xml"
        if [ "$product" = "$DRIVE/Alpha" ]; then
            as_user alice mkdir -p /Users/alice/Drive/Alpha
            (cd /Users/alice/Drive/Alpha && as_user alice bash -c \
                'for f in "$@"; do mkdir -p "${f%/*}" && printf x >"$f"; done; chmod -R 0777 .' files "${files[@]}")
        else
            make_alice_download "$product" "${files[@]}"
            chmod -R 0777 "$product"
        fi
        # The service folder takes its file by one rename, never a copy.
        [ "$product" != "$DRIVE/Alpha" ] || rm "/Users/alice/Drive/Alpha/NKS_Resources/Alpha Keys.xml"
        SUDO_USER=alice run_tool_within 60 --install-products "$product|Alpha Keys" \
            --installationPath "$INSTALL"
        expect_exit 0
        [ -z "$(find "$VST3" "$INSTALL" /Library/Preferences "$SERVICE_CENTER" -perm -o+w ! -type l)" ] ||
            fail "writable by others: $(find "$VST3" "$INSTALL" /Library/Preferences "$SERVICE_CENTER" -perm -o+w ! -type l)"
        pass
        # placed file | owner and mode afterwards (installed code is root's,
        # without write for group or others; OWNER: the owner of the row)
        while IFS='|' read -r placed expected; do
            if [ "$product" = "$DRIVE/Alpha" ] && [[ $placed == *.xml ]]; then continue; fi
            expect_owner_and_mode "$placed" "${expected/OWNER/$owner}"
        done <<TABLE
$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys|root:root 755
/Library/Preferences/com.quillmoor.alphakeys.plist|root:root 755
$SERVICE_CENTER/Alpha Keys.xml|OWNER 775
$INSTALL/Tools/helper|OWNER 775
TABLE
    done <<TABLE
$PRODUCT|alice:staff
$DRIVE/Alpha|alice:staff
TABLE
}

# ".." in a path the tool changes goes back to the folder the walk came
# from, as the caller wrote the path; the kernel would take it from where
# alice's link leads (her home), and the path, judged as text, would be
# another folder than the one changed.
case_dot_dot_is_resolved_by_the_walk() {
    identity_fixture
    local alice_home_link="$VENDOR_SHARED/Home"
    ln -s /Users/alice "$alice_home_link"
    chown -h alice:staff "$alice_home_link"
    make_files "$VICTIM" "Old.vst3/Contents/Info.plist"
    protect "$VICTIM" /Users/alice
    local escape="$alice_home_link/../../etc/victim"
    # option | its value | where it lands when ".." is the walk's
    while IFS='|' read -r option value logical; do
        rm -rf "$PRODUCT" "$INSTALL" /Users/Shared/etc
        make_alice_download "$PRODUCT" Samples/s.blob License.txt
        case $option in
            --delete) SUDO_USER=alice run_tool_within 30 --delete "$value" ;;
            *) SUDO_USER=alice run_tool_within 60 --install-products "$PRODUCT|Alpha Keys" \
                   --installationPath "$INSTALL" "$option" "$value" ;;
        esac
        expect_protected "$option $value"
        expect_exit 0
        [ -z "$logical" ] || expect_file "$logical" "Samples/s.blob"
    done <<TABLE
--delete|$escape/Old.vst3|
--sharedUserPath|$escape/Library|
--blobPath|$escape|/Users/Shared/etc/victim/Samples/s.blob
TABLE
}

# A sparse file costs its data, not its size: copied across volumes (a 1 GB
# file with a few bytes, onto a 64 MB volume) it keeps its holes.
case_sparse_files_keep_their_holes() {
    identity_fixture
    mount -t tmpfs -o size=64m,uid=501,gid=50,mode=2775 tmpfs "$CONTENT"
    make_alice_download "$PRODUCT" Samples/sparse.blob
    local file=$PRODUCT/Samples/sparse.blob
    : >"$file"
    truncate -s 1G "$file"
    printf 'middle' | dd of="$file" bs=1 seek=$((512 * 1024 * 1024)) conv=notrunc status=none
    printf 'end' | dd of="$file" bs=1 seek=$((1024 * 1024 * 1024 - 3)) conv=notrunc status=none
    install_alpha_as_alice
    expect_exit 0
    local copy=$CONTENT/Samples/sparse.blob
    [ "$(stat -c %s "$copy")" = 1073741824 ] || fail "the copy has $(stat -c %s "$copy") bytes"
    pass
    [ "$(($(stat -c '%b * %B' "$copy")))" -le $((1024 * 1024)) ] ||
        fail "the copy takes $(($(stat -c '%b * %B' "$copy"))) bytes of disk"
    pass
    cmp -s -n 4096 "$copy" /dev/zero || fail "the copy does not start with a hole"
    [ "$(dd if="$copy" bs=1 skip=$((512 * 1024 * 1024)) count=6 status=none)" = middle ] ||
        fail "the data in the middle was not copied"
    [ "$(tail -c 3 "$copy")" = end ] || fail "the data at the end was not copied"
    pass
    umount "$CONTENT"
}

# A protected folder is recognised by what it is, not by how the path spells
# it: on macOS the data volume's folders are reachable under
# /System/Volumes/Data as well (here a bind mount of /, or root's link to /),
# and ".." walks back into a system folder.
case_other_spellings_of_system_folders_are_not_handed_over() {
    identity_fixture
    mkdir -p /System/Volumes
    make_files /Users/Shared "Loose.txt"
    protect /Users/Shared/Loose.txt /Users/bob
    # how /System/Volumes/Data is made | shared user path | the folder it names
    while IFS='|' read -r made shared named; do
        rm -rf "$PRODUCT" "$INSTALL"
        mkdir -p /System/Volumes/Data
        case $made in
            bind) mount --bind / /System/Volumes/Data ;;
            root-link) rmdir /System/Volumes/Data && ln -s / /System/Volumes/Data ;;
        esac
        make_alice_download "$PRODUCT" License.txt
        SUDO_USER=alice run_tool_within 60 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --sharedUserPath "$shared"
        expect_protected "$shared"
        expect_exit 0
        expect_owner_and_mode /Users/Shared "root:root 1777"
        expect_stderr <<<"not handing over '$named': it is a system folder"
        case $made in
            bind) umount /System/Volumes/Data ;;
            root-link) rm /System/Volumes/Data ;;
        esac
    done <<TABLE
bind|/System/Volumes/Data/Users/Shared/Alpha|/System/Volumes/Data/Users/Shared
root-link|/System/Volumes/Data/Users/Shared/Alpha|/System/Volumes/Data/Users/Shared
bind|/System/Volumes/Data/Users/bob/Alpha|/System/Volumes/Data/Users/bob
none|$VENDOR_SHARED/../Alpha|$VENDOR_SHARED/..
TABLE
}
