# A local user without administrator rights against the tool: what they
# plant (links, hard links, set-id files, platform settings, mounts, deep
# trees) and what they race (folders flipped for links, files swapped for
# FIFOs while the tool runs, as alice with tests/e2e/attacker.c). Each case
# checks that what the user would have gained is untouched.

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
SKIPPED_PREFERENCE='SKIPPED: platform preference file not installed: '

# The folders of a machine where Alpha Keys was installed before: the shared
# ones were handed to alice then, so she may change them at will.
attack_fixture() {
    add_local_users
    mkdir -p "$DOWNLOADS" "$CONTENT" "$NKS_DB" "$NKS_ROOT/image/Quillmoor" "$SERVICE_CENTER"
    chown -R alice:staff "$DOWNLOADS" "$VENDOR_SHARED" "$NKS_ROOT"
    chmod -R g+rwx "$VENDOR_SHARED" "$NKS_ROOT"
    find "$VENDOR_SHARED" "$NKS_ROOT" -type d -exec chmod g+s {} +
    # The tool ran here before: its folder and its run lock are there.
    mkdir -p "/Library/Application Support/Stowhand"
    install -m 0600 /dev/null "/Library/Application Support/Stowhand/run.lock"
}

# Alice's unpacked download of Alpha Keys at $1; for a race, with a hundred
# files or more in each piece (the database's in as many folders), so that
# the race has many moves to strike, else with two.
make_alice_product() {
    local product=$1 number index names=() count=2
    [ "${2:-}" != race ] || count=100
    for ((number = 1; number <= count * 4; number++)); do
        printf -v index '%03d' "$number"
        names+=("VST3/Alpha Keys.vst3/Contents/Resources/r$index.txt")
        [ "$number" -gt "$count" ] ||
            names+=("Samples/s$index.blob" "NKS_Resources/dist_database/set$index/p.db"
                    "Documentation/d$index.pdf")
    done
    make_files "$product" "${names[@]}" "VST3/Alpha Keys.vst3/Contents/Info.plist" \
        "NKS_Resources/Alpha Keys.xml" "License.txt"
    chown -R alice:staff "$product"
}

# A symbolic link of alice's: link $1 pointing to $2.
alice_link() {
    ln -s "$2" "$1"
    chown -h alice:staff "$1"
}

# Root's folders and files that alice would like to own, change or empty.
make_root_victims() {
    mkdir -p "$VICTIM/daily" "$VICTIM/sudoers.d" "$VICTIM/plugins"
    printf 'alice ALL=(ALL) NOPASSWD: ALL\n' >"$VICTIM/sudoers"
    chmod 0440 "$VICTIM/sudoers"
    printf '<plist/>\n' >"$VICTIM/daemon.plist"
    printf '#!/bin/sh\n' >"$VICTIM/daily/500.daily"
    chmod 0755 "$VICTIM/daily/500.daily"
    printf 'Defaults secure_path\n' >"$VICTIM/sudoers.d/base"
    make_files "$VICTIM/plugins/VST3" "Real.vst3/Contents/Info.plist"
}

install_alpha_as_alice() {
    SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$CONTENT" --sharedUserPath "$CONTENT/Library" "$@"
}

# A user's link on a path the tool changes is followed only when it leads to
# the user's own folder; a link into root's folders ends the command before
# anything is changed through it. Root's own links are followed. A shared
# folder that is itself a link is left as it is.
case_user_links_into_root_folders_are_refused() {
    attack_fixture
    make_root_victims
    # Root's folders shaped like what the tool would move out of them.
    make_alice_product "$VICTIM/product"
    cp -a "$VICTIM/product/VST3" "$VICTIM/bundles"
    chown -R root:root "$VICTIM"
    mkdir -p /Users/alice/Samples /opt/plugins/VST3
    chown alice:staff /Users/alice/Samples
    protect "$VICTIM" /etc/passwd /etc/group
    # planted link | its target | shared user path | refused, followed or kept
    while IFS='|' read -r link target shared verdict; do
        rm -rf "$PRODUCT" "$CONTENT" "$NKS_DB" "$VENDOR_SHARED/Link" "$INSTALL" "$VST3"
        mkdir -p "$CONTENT" "$NKS_DB"
        chown alice:staff "$CONTENT" "$NKS_DB"
        make_alice_product "$PRODUCT"
        rm -rf "$link"
        if [ "$link" = "$VST3" ]; then
            ln -s "$target" "$link" # root's own link
        else
            alice_link "$link" "$target"
        fi
        SUDO_USER=alice run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" \
            --installationPath "$INSTALL" --blobPath "$CONTENT" --sharedUserPath "$shared"
        expect_protected "link $link"
        if [ "$verdict" = refused ]; then
            expect_link_refused "$link"
        else
            expect_exit 0
        fi
        expect_link "$link" "$target"
        rm -f "$link"
    done <<TABLE
$PRODUCT|$VICTIM/product|$CONTENT/Library|refused
$PRODUCT/VST3|$VICTIM/bundles|$CONTENT/Library|refused
$CONTENT/Samples|$VICTIM/daily|$CONTENT/Library|refused
$NKS_DB|$VICTIM/sudoers.d|$CONTENT/Library|refused
$VENDOR_SHARED/Link|$VICTIM|$VENDOR_SHARED/Link/daily/Library|refused
$VENDOR_SHARED/Link|$VICTIM/daily|$VENDOR_SHARED/Link/Library|kept
$CONTENT/Samples|/Users/alice/Samples|$CONTENT/Library|followed
$VST3|/opt/plugins/VST3|$CONTENT/Library|followed
TABLE
    expect_file "/Users/alice/Samples/s001.blob" "Samples/s001.blob"
    expect_file "/opt/plugins/VST3/Alpha Keys.vst3/Contents/Info.plist"
}

# The delete command judges and removes the item itself: a trailing
# separator names a link, never its target, and a user's link in a parent
# folder never leads the removal into root's folders. Alice is the caller's
# user: her own items may be deleted.
case_delete_never_goes_through_a_user_link() {
    attack_fixture
    make_root_victims
    mkdir -p /Users/alice/Presets/Old.vst3/Contents
    chown -R alice:staff /Users/alice/Presets
    make_files "$VST3" "Real.vst3/Contents/Info.plist"
    mkdir -p "$VICTIM/Evil"
    printf 'root notes\n' >"$VICTIM/Evil/notes.txt"
    chown -R root:root "$VICTIM"
    protect "$VICTIM" /Library
    # option | value | planted link | its target | expected result
    while IFS='|' read -r option value link target verdict; do
        alice_link "$link" "$target"
        SUDO_USER=alice run_tool_within 30 "$option" "$value"
        expect_protected "$option $value"
        case $verdict in
            refused)
                expect_link_refused "$link"
                expect_link "$link" "$target"
                rm -f "$link"
                ;;
            link-removed)
                expect_exit 0
                expect_absent "$link"
                ;;
            followed)
                expect_exit 0
                expect_absent "$target/Old.vst3"
                expect_dir "$target"
                rm -f "$link"
                ;;
        esac
    done <<TABLE
--delete|$VENDOR_SHARED/Old/VST3|$VENDOR_SHARED/Old|/Library/Audio/Plug-Ins|refused
--delete|$VENDOR_SHARED/Old/Real.vst3|$VENDOR_SHARED/Old|$VICTIM/plugins/VST3|refused
--delete|$CONTENT/Old/|$CONTENT/Old|$VST3|link-removed
--install-pkg|$DOWNLOADS/Evil/notes.txt|$DOWNLOADS/Evil|$VICTIM/Evil|refused
--delete|$VENDOR_SHARED/Mine/Old.vst3|$VENDOR_SHARED/Mine|/Users/alice/Presets|followed
TABLE
}

# Handing the shared folder to alice changes nothing that a hard link shares
# with root's files (planted there, or carried in as a product's .blob), and
# nothing behind a link; everything else is handed over.
case_hard_links_and_links_are_not_handed_over() {
    attack_fixture
    make_root_victims
    chown -R root:root "$VICTIM"
    mkdir -p "$CONTENT/Presets"
    printf 'mine' >"$CONTENT/Presets/mine.txt"
    chmod 0600 "$CONTENT/Presets/mine.txt"
    chown -R alice:staff "$CONTENT/Presets"
    ln "$VICTIM/sudoers" "$CONTENT/Presets/sudoers"
    alice_link "$CONTENT/Presets/daily" "$VICTIM/daily"
    alice_link "$CONTENT/Presets/daemon.plist" "$VICTIM/daemon.plist"
    make_files "$PRODUCT" "Samples/good.blob"
    ln "$VICTIM/daemon.plist" "$PRODUCT/Samples/evil.blob"
    chown alice:staff "$PRODUCT" "$PRODUCT/Samples" "$PRODUCT/Samples/good.blob"
    protect "$VICTIM" /etc/passwd
    install_alpha_as_alice
    expect_protected
    expect_exit 0
    expect_stdout <<OUT
--install-products...
Setting ownership to user: alice for: $CONTENT
chmod/chown cmd result: 
Installation of zips finished with code 0
OUT
    LC_ALL=C sort "$E2E/stderr" >"$E2E/actual"
    compare_with_input "standard error (sorted)" <<ERR
not handing over '$CONTENT/Presets/sudoers': it has more than one hard link
not handing over '$CONTENT/Samples/evil.blob': it has more than one hard link
ERR
    [ "$(stat -c '%U:%G %a' "$CONTENT/Samples/good.blob")" = "alice:staff 674" ] ||
        fail "good.blob is $(stat -c '%U:%G %a' "$CONTENT/Samples/good.blob")"
    [ "$(stat -c '%U:%G %a' "$CONTENT/Presets/mine.txt")" = "alice:staff 670" ] ||
        fail "mine.txt is $(stat -c '%U:%G %a' "$CONTENT/Presets/mine.txt")"
    [ "$(stat -c '%U:%G %a' "$CONTENT/Samples")" = "alice:staff 2775" ] ||
        fail "Samples is $(stat -c '%U:%G %a' "$CONTENT/Samples")"
    pass
    expect_link "$CONTENT/Presets/daily" "$VICTIM/daily"
}

# A product on another volume (a disk image alice mounted) is copied: each
# copy gets its source's owner and group, as a rename would keep them, and
# never a set-user-ID or set-group-ID bit.
case_copies_never_carry_set_id_bits() {
    attack_fixture
    mkdir -p /Volumes/Image
    mount -t tmpfs -o size=16m,uid=501,gid=50,mode=0755 tmpfs /Volumes/Image
    local product=/Volumes/Image/Alpha
    # file | owner | mode on the image | expected owner | expected mode
    local table
    table=$(cat <<TABLE
AU/Alpha Keys.component/Contents/MacOS/Alpha Keys|alice:staff|4755|/Library/Audio/Plug-Ins/Components/Alpha Keys.component/Contents/MacOS/Alpha Keys|root:root 755
VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys|root:root|6755|$VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys|root:root 755
Tools/helper|alice:staff|2711|$INSTALL/Tools/helper|alice:staff 711
Samples/a.blob|root:staff|4640|$CONTENT/Samples/a.blob|root:staff 640
TABLE
)
    local file owner mode target expected
    while IFS='|' read -r file owner mode target expected; do
        make_files "$product" "$file"
    done <<<"$table"
    chown -R alice:staff "$product"
    while IFS='|' read -r file owner mode target expected; do
        chown "$owner" "$product/$file"
        chmod "$mode" "$product/$file"
    done <<<"$table"
    SUDO_USER=alice run_tool_within 30 --install-products "$product|Alpha Keys" \
        --installationPath "$INSTALL" --blobPath "$CONTENT"
    expect_exit 0
    expect_stderr </dev/null
    while IFS='|' read -r file owner mode target expected; do
        expect_file "$target" "$file"
        [ "$(stat -c '%U:%G %a' "$target")" = "$expected" ] ||
            fail "$target is $(stat -c '%U:%G %a' "$target"), expected $expected"
        pass
    done <<<"$table"
    expect_absent "$product"
    umount /Volumes/Image
}

# Property lists named like the platform's own settings, or bound for the
# platform's folders in /Library/Preferences, are not installed; the
# product's own are.
case_platform_preferences_are_not_installed() {
    attack_fixture
    mkdir -p /Library/Preferences/SystemConfiguration
    printf 'platform' >/Library/Preferences/com.apple.loginwindow.plist
    printf 'platform' >/Library/Preferences/SystemConfiguration/preferences.plist
    protect /Library/Preferences/com.apple.loginwindow.plist /Library/Preferences/SystemConfiguration
    local refused=(
        com.apple.loginwindow.plist
        COM.Apple.Finder.plist
        SystemConfiguration/preferences.plist
        systemconfiguration/NetworkInterfaces.plist
        com.apple.security/authorization.plist
        extra/com.apple.dock.plist
    )
    make_files "$PRODUCT/NKS_Resources" "${refused[@]}" com.quillmoor.alphakeys.plist \
        extra/com.quillmoor.extra.plist extra/SystemConfiguration.plist
    chown -R alice:staff "$PRODUCT"
    run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL"
    expect_protected
    expect_exit 0
    LC_ALL=C sort "$E2E/stderr" >"$E2E/actual"
    printf "$SKIPPED_PREFERENCE$PRODUCT/NKS_Resources/%s\n" "${refused[@]}" | LC_ALL=C sort |
        compare_with_input "standard error (sorted)"
    expect_tree /Library/Preferences <<'OUT'
d SystemConfiguration
d extra
f SystemConfiguration/preferences.plist
f com.apple.loginwindow.plist
f com.quillmoor.alphakeys.plist
f extra/SystemConfiguration.plist
f extra/com.quillmoor.extra.plist
OUT
    expect_absent "$PRODUCT"
    expect_absent "$INSTALL/NKS_Resources"
}

# Emptying the installation path never leaves its volume (the delete
# command's removal is checked in delete.sh): a disk image mounted inside
# ends the command with an error naming the mount point, before any file of
# the product moves, and nothing on it is removed.
case_emptying_the_installation_path_stays_on_its_volume() {
    make_files "$INSTALL" "Contents/Info.plist"
    mount_tmpfs "$INSTALL/Data" 1m
    make_files "$INSTALL/Data" "keep.txt"
    make_files "$PRODUCT" "License.txt"
    run_tool_within 30 --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL"
    expect_file "$INSTALL/Data/keep.txt" "keep.txt"
    expect_exit 1
    expect_stderr <<<"failed to delete '$INSTALL/Data': it is on another volume"
    expect_file "$PRODUCT/License.txt" "License.txt"
    umount "$INSTALL/Data"
}

# Races: alice flips a folder the tool works in for her link to root's
# folder (renameat2 RENAME_EXCHANGE, so the name never goes missing) while
# the tool moves, hands over or deletes. Several runs per row, so the flips
# meet every step; root's folder stays untouched, and the tool either
# succeeds or refuses, never hangs or dies.
case_folders_flipped_for_links_while_the_tool_runs() {
    add_local_users
    make_root_victims
    make_alice_product "$VICTIM/product" race
    cp -a "$VICTIM/product/VST3/Alpha Keys.vst3/Contents" "$VICTIM/bundle"
    mkdir -p "$VICTIM/presets/p"{01..30}
    make_files "$VICTIM/plugins" "Bundle"{01..12}.vst3/Contents/Info.plist
    chown -R root:root "$VICTIM"
    mkdir -p "$SERVICE_CENTER"

    # What alice has in /Users/Shared before each run (copied in whole, as
    # starting programs is slow on small machines), with her link beside
    # each folder of the table.
    local before=$E2E/before flipped target command run
    make_alice_product "$before/Downloads/Alpha" race
    mkdir -p "$before/Quillmoor/Alpha Keys Content/Presets/p"{01..30} \
        "$before/Quillmoor/Alpha Keys Content/Samples" "$before/NI Resources/dist_database/Quillmoor" \
        "$before/Quillmoor/Old/Bundle"{01..12}.vst3/Contents
    local table
    table=$(cat <<TABLE
$PRODUCT|$VICTIM/product|install
$PRODUCT/VST3/Alpha Keys.vst3/Contents|$VICTIM/bundle|install
$CONTENT/Samples|$VICTIM/daily|install
$NKS_DB|$VICTIM/sudoers.d|install
$CONTENT/Presets|$VICTIM/presets|install
$VENDOR_SHARED/Old|$VICTIM/plugins|delete
TABLE
)
    while IFS='|' read -r flipped target command; do
        ln -s "$target" "$before/${flipped#/Users/Shared/}.link"
    done <<<"$table"
    chown -R -h alice:staff "$before"
    local items=("$VENDOR_SHARED/Old/Bundle"{01..12}.vst3) deletion
    deletion=$(IFS='|' && echo "${items[*]}")

    while IFS='|' read -r flipped target command; do
        protect "$target" /etc/passwd /etc/group
        for run in 1 2 3; do
            rm -rf "$DOWNLOADS" "$VENDOR_SHARED" "$NKS_ROOT"
            cp -a "$before/Downloads" "$before/Quillmoor" "$before/NI Resources" /Users/Shared/
            start_attacker exchange "$flipped" "$flipped.link"
            # Under way once the first flip is made.
            local spins=0
            while [ ! -L "$flipped" ] && [ $spins -lt 100000 ]; do spins=$((spins + 1)); done
            if [ "$command" = delete ]; then
                run_tool_within 30 --delete "$deletion"
            else
                install_alpha_as_alice
            fi
            stop_attacker
            expect_protected "$flipped flipped for a link to $target, run $run"
            [ "$STATUS" = 0 ] || [ "$STATUS" = 1 ] ||
                fail "exit status $STATUS with $flipped flipped for a link to $target"
            pass
        done
    done <<<"$table"
}

# No move is partly done and reported as done: alice flips a folder deep in
# her product with a folder of her own while the tool moves the product.
# The tool either moves every file or stops with status 1 and removes
# nothing more; no file of the product is ever lost.
case_folder_flipped_during_a_move_loses_no_file() {
    attack_fixture
    local product=$DOWNLOADS/Deep aside=$DOWNLOADS/Aside run name names=() lost
    for name in {001..300}; do names+=("top$name.txt"); done
    for name in {01..24}; do names+=("d01/d02/s$name/"{01..25}".txt"); done
    for run in 1 2 3 4 5; do
        rm -rf "$product" "$aside" "$INSTALL"
        make_files "$product" "${names[@]}"
        make_files "$aside" "own/alice.txt"
        chown -R alice:staff "$product" "$aside"
        start_attacker exchange "$product/d01/d02" "$aside"
        # Under way once the first flip is made.
        local spins=0
        while [ ! -e "$product/d01/d02/own" ] && [ $spins -lt 100000 ]; do spins=$((spins + 1)); done
        run_tool_within 30 --install-products "$product|Alpha Keys" --installationPath "$INSTALL"
        stop_attacker
        [ "$STATUS" = 0 ] || [ "$STATUS" = 1 ] || fail "exit status $STATUS"
        pass
        # Wherever the flips left a file, it is still somewhere: found by
        # its own name and that of its folder, which the flips never change.
        local -A found=()
        while IFS= read -r name; do
            found[$name]=1
        done < <(find "$INSTALL" "$product" "$aside" -type f -printf '%h/%f\n' 2>/dev/null |
            awk -F/ '{ print ($NF ~ /^top/) ? $NF : $(NF - 1) "/" $NF }')
        lost=
        for name in "${names[@]}"; do
            [ -n "${found[${name#d01/d02/}]:-}" ] || lost+=" $name"
        done
        unset found
        [ -z "$lost" ] || fail "run $run (status $STATUS) lost:$lost"
        pass
        if [ "$STATUS" = 1 ]; then
            [ -d "$product" ] || fail "run $run stopped with status 1 but removed the product"
            pass
        fi
    done
}

# A product on another volume: once the tool has listed it and begun to copy,
# alice turns every file still there into a FIFO. The copy never opens one
# for reading (that would wait forever for a writer).
case_files_swapped_for_fifos_do_not_hang_the_copy() {
    attack_fixture
    mkdir -p /Volumes/Image
    mount -t tmpfs -o size=64m,uid=501,gid=50,mode=0755 tmpfs /Volumes/Image
    local product=/Volumes/Image/Alpha index run names=()
    for index in {001..600}; do names+=("Files/f$index.txt"); done
    for run in 1 2 3; do
        rm -rf "$product" "$INSTALL"
        make_files "$product" "${names[@]}"
        chown -R alice:staff "$product"
        start_attacker --after "$INSTALL/Files" fifos "$product"
        run_tool_within 10 --install-products "$product|Alpha Keys" --installationPath "$INSTALL"
        stop_attacker
        [ "$STATUS" = 0 ] || [ "$STATUS" = 1 ] || fail "exit status $STATUS"
        pass
        [ -z "$(find "$INSTALL" ! -type d ! -type f)" ] ||
            fail "not only files and folders were installed: $(find "$INSTALL" ! -type d ! -type f)"
        pass
    done
    umount /Volumes/Image
}

# Builds a chain of $2 nested folders named "d" below $1 with a file
# "bottom.txt" at the end, without ever using a long path.
make_deep_tree() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import os, sys
root, levels = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for _ in range(levels):
    os.mkdir("d", dir_fd=fd)
    below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = below
with open(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write("bottom")
PY
}

# Walks the chain below $1 and prints how deep it goes, then owner, group
# and mode of the deepest folder and of the file at its end.
describe_deep_tree() {
    /usr/bin/python3 - "$1" <<'PY'
import os, pwd, grp, stat, sys
def describe(st):
    return "%s:%s %o" % (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name,
                         stat.S_IMODE(st.st_mode))
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
depth = 0
while "d" in os.listdir(fd):
    below = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
    os.close(fd)
    fd = below
    depth += 1
print(depth, describe(os.fstat(fd)), describe(os.stat("bottom.txt", dir_fd=fd)),
      open(os.open("bottom.txt", os.O_RDONLY, dir_fd=fd)).read())
PY
}

# 5,000 nested folders in an installation path, a delete item and a shared
# folder, and a product as deep as a product may be (256 levels: Files and
# 255 below it, four times the descriptors), with at most 64 descriptors:
# everything is moved, removed and handed over.
case_trees_5000_deep_under_64_descriptors() {
    attack_fixture
    make_deep_tree "$PRODUCT/Files" 255
    make_deep_tree "$INSTALL/Old" 5000
    make_deep_tree "$VENDOR_SHARED/Old.vst3" 5000
    make_deep_tree "/Users/Shared/Deep" 5000
    record_made_folders /Users/Shared/Deep # an earlier install's leftover
    chown -R alice:staff "$PRODUCT"
    STATUS=0
    (
        ulimit -n 64
        SUDO_USER=alice exec "$STOWHAND" --delete "$VENDOR_SHARED/Old.vst3" \
            --install-products "$PRODUCT|Alpha Keys" --installationPath "$INSTALL" \
            --sharedUserPath /Users/Shared/Deep/Content
    ) >"$E2E/stdout" 2>"$E2E/stderr" || STATUS=$?
    expect_exit 0
    expect_stderr </dev/null
    expect_absent "$VENDOR_SHARED/Old.vst3"
    expect_absent "$PRODUCT"
    expect_absent "$INSTALL/Old"
    # The tool makes the folders that hold moved files; the file keeps its owner.
    [ "$(describe_deep_tree "$INSTALL/Files")" = "255 root:root 755 alice:staff 644 bottom" ] ||
        fail "installed tree: $(describe_deep_tree "$INSTALL/Files")"
    pass
    [ "$(describe_deep_tree /Users/Shared/Deep)" = "5000 alice:staff 2775 alice:staff 674 bottom" ] ||
        fail "handed-over tree: $(describe_deep_tree /Users/Shared/Deep)"
    pass
}

# /tmp/brenvik is used only when it is a real folder of root's or of the
# caller's user (SUDO_USER, else the console's owner), and a choices file
# only when it is a regular file of one of those two; the installer then
# gets a private copy of it. Whatever another user planted there, the
# package is still installed (a file or a dangling link at its name:
# package.sh).
case_scratch_folder_of_another_user_is_not_used() {
    add_local_users
    mkdir -p "$DOWNLOADS"
    local long
    printf -v long 'P%.0s' {1..245}
    long+=.pkg
    printf 'package bytes' >"$DOWNLOADS/Product.pkg"
    printf 'package bytes' >"$DOWNLOADS/$long"
    write_signed_report Product.pkg
    local scratch=/tmp/brenvik
    # planted scratch folder | its choices file | caller | package | used | applied
    while IFS='|' read -r folder choices caller package used applied; do
        rm -rf "$scratch" /tmp/elsewhere /var/standin/installer.* "$STANDIN_LOG"
        chown root /dev/console
        mkdir -p /tmp/elsewhere
        chown bob /tmp/elsewhere
        case $folder in
            none) ;;
            root-folder) mkdir "$scratch" ;;
            *-folder) mkdir -m 0777 "$scratch" && chown "${folder%-folder}" "$scratch" ;;
            bob-link) ln -s /tmp/elsewhere "$scratch" && chown -h bob "$scratch" ;;
        esac
        case $choices in
            none) ;;
            *-link)
                printf '<plist/>' >/tmp/elsewhere/choices
                ln -s /tmp/elsewhere/choices "$scratch/$package.installChoices"
                chown -h "${choices%-link}" "$scratch/$package.installChoices"
                ;;
            *)
                printf '<plist/>' >"$scratch/$package.installChoices"
                chown "$choices" "$scratch/$package.installChoices"
                ;;
        esac
        describe_protected "$scratch" /tmp/elsewhere >"$E2E/scratch.before" 2>&1
        if [ "$caller" = console ]; then
            chown alice /dev/console
            SUDO_USER= run_tool_within 30 --install-pkg "$DOWNLOADS/$package"
        else
            SUDO_USER=$caller run_tool_within 30 --install-pkg "$DOWNLOADS/$package"
        fi
        local row="scratch $folder, choices $choices, caller $caller"
        [ "$STATUS" = 0 ] || fail "exit status $STATUS ($row)"
        pass
        expect_stdout_line "Installer Launch result: 0"
        expect_file /var/standin/installer.received "package bytes"
        if [ "$applied" = yes ]; then
            grep -qE "^installer -pkg /tmp/stowhand-package\.[A-Za-z0-9]{6}/\S+ -target / -applyChoiceChangesXML /tmp/stowhand-package\.[A-Za-z0-9]{6}/\S+$" \
                "$STANDIN_LOG" || fail "the installer did not get a private copy of the choices ($row): $(cat "$STANDIN_LOG")"
            pass
            expect_file /var/standin/installer.choices "<plist/>"
        else
            ! grep -q -- -applyChoiceChangesXML "$STANDIN_LOG" ||
                fail "choices applied ($row): $(cat "$STANDIN_LOG")"
            pass
        fi
        if [ "$used" = yes ]; then
            expect_file "$scratch/$package.result.json" '{"resultCode":0}'
            grep -qx "$package.installing" /var/standin/installer.scratch ||
                fail "no install indicator while the installer ran ($row)"
            pass
        else
            describe_protected "$scratch" /tmp/elsewhere >"$E2E/actual" 2>&1
            compare_with_input "the planted scratch folder ($row)" <"$E2E/scratch.before"
        fi
        [ -z "$(find /tmp -maxdepth 1 -name 'stowhand-package.*')" ] || fail "a private folder is left ($row)"
        pass
    done <<TABLE
root-folder|alice|alice|Product.pkg|yes|yes
alice-folder|alice|alice|Product.pkg|yes|yes
alice-folder|root|console|Product.pkg|yes|yes
root-folder|bob|alice|Product.pkg|yes|no
root-folder|alice-link|alice|Product.pkg|yes|no
bob-folder|none|console|Product.pkg|no|no
bob-link|none|alice|Product.pkg|no|no
root-folder|none|alice|$long|no|no
TABLE
}
