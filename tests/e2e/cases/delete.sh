# The delete command against the real fixed folders: what it removes, what it
# reports, and what it leaves alone.

PLUGINS=/Library/Audio/Plug-Ins
SKIPPED='SKIPPED: Path not whitelisted for deletion: '

case_bundles_are_removed_and_a_trailing_separator_hides_the_suffix() {
    mkdir -p "$PLUGINS/Components/Foo.component/Contents/MacOS" \
        "$PLUGINS/Components/Baz.component/Contents" "$PLUGINS/VST3/Bar.vst3/Contents"
    echo binary >"$PLUGINS/Components/Foo.component/Contents/MacOS/Foo"
    echo plist >"$PLUGINS/Components/Baz.component/Contents/Info.plist"
    echo binary >"$PLUGINS/VST3/Bar.vst3/Contents/Bar"
    echo notes >/tmp/notes.txt

    run_tool --delete "$PLUGINS/Components/Foo.component||/tmp/missing.vst3|$PLUGINS/Components/Baz.component/|/tmp/notes.txt|$PLUGINS/VST3/Bar.vst3|"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 6
Deleting files finished with code 0
OUT
    expect_stderr <<ERR
${SKIPPED}$PLUGINS/Components/Baz.component/
${SKIPPED}/tmp/notes.txt
ERR
    expect_tree "$PLUGINS" <<'TREE'
d Components
d Components/Baz.component
d Components/Baz.component/Contents
f Components/Baz.component/Contents/Info.plist
d VST3
TREE
    expect_file /tmp/notes.txt "notes
"
}

# "NAME/" names a folder only: with a file at NAME, or a link to one,
# nothing is at that path, and the item is skipped without a word, whatever
# words it holds. A folder (or a link to one) there is judged as before.
case_a_trailing_separator_names_a_folder_only() {
    echo x >/tmp/Quillmoor.txt
    echo x >/tmp/notes.txt
    echo x >/tmp/a.blob
    ln -s /tmp/notes.txt /tmp/link.vst3
    mkdir -p /tmp/Empty

    run_tool --delete "/tmp/Quillmoor.txt/|/tmp/notes.txt/|/tmp/a.blob/|/tmp/link.vst3/|/tmp/Empty/"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 5
Deleting files finished with code 0
OUT
    expect_stderr </dev/null
    expect_file /tmp/Quillmoor.txt "x
"
    expect_file /tmp/notes.txt "x
"
    expect_file /tmp/a.blob "x
"
    expect_link /tmp/link.vst3 /tmp/notes.txt
    expect_absent /tmp/Empty
}

case_whitelisted_words_in_any_case() {
    mkdir -p "/Users/Shared/NI Resources/image/quillmoor" "/Library/Application Support/QUILLMOOR/Old" \
        "/Library/Application Support/com.Native-Instruments.Thing" /tmp/plain/VST-Presets
    echo x >"/Users/Shared/NI Resources/image/quillmoor/logo.png"
    echo x >"/Library/Application Support/QUILLMOOR/Old/data"
    echo x >/tmp/MyVstTool
    echo x >/tmp/plain/VST-Presets/a

    run_tool --delete "/Users/Shared/NI Resources/image/quillmoor|/Library/Application Support/QUILLMOOR/Old|/tmp/MyVstTool|/tmp/plain/VST-Presets|/Library/Application Support/com.Native-Instruments.Thing"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 5
Deleting files finished with code 0
OUT
    expect_stderr </dev/null
    expect_empty_dir "/Users/Shared/NI Resources/image"
    expect_empty_dir "/Library/Application Support/QUILLMOOR"
    expect_absent "/Library/Application Support/com.Native-Instruments.Thing"
    expect_absent /tmp/MyVstTool
    expect_empty_dir /tmp/plain
}

case_folder_rules_look_at_direct_entries_only() {
    mkdir -p /tmp/content/sub /tmp/nested/sub /tmp/dotblob /tmp/empty /tmp/hidden /tmp/blobfolder/x.blob
    echo x >/tmp/content/Sound.BLOB
    echo x >/tmp/content/readme.txt
    echo x >/tmp/content/sub/more
    echo x >/tmp/nested/sub/a.blob
    echo x >/tmp/dotblob/.blob
    echo x >/tmp/hidden/.hidden

    run_tool --delete "/tmp/content|/tmp/nested|/tmp/dotblob|/tmp/empty|/tmp/hidden|/tmp/blobfolder"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 6
Deleting files finished with code 0
OUT
    expect_stderr <<ERR
${SKIPPED}/tmp/nested
${SKIPPED}/tmp/dotblob
${SKIPPED}/tmp/hidden
${SKIPPED}/tmp/blobfolder
ERR
    expect_tree /tmp <<'TREE'
d blobfolder
d blobfolder/x.blob
d dotblob
d hidden
d nested
d nested/sub
f dotblob/.blob
f hidden/.hidden
f nested/sub/a.blob
TREE
}

case_links_are_judged_by_their_folder_and_removed_as_links() {
    mkdir -p /tmp/plain/inner /tmp/emptyTarget /Users/Shared/keep "$PLUGINS/VST3/Evil.vst3/Contents"
    echo x >/tmp/plain/inner/file.txt
    echo x >/Users/Shared/keep/precious
    ln -s /tmp/plain /var/VST-link
    ln -s /tmp/emptyTarget /tmp/linkToEmpty
    ln -s /tmp/nowhere /tmp/broken.vst3
    ln -s /Users/Shared/keep "$PLUGINS/VST3/Evil.vst3/Contents/Resources"
    ln -s /Users/Shared/keep/precious "$PLUGINS/VST3/Evil.vst3/precious"
    ln -s /Users/Shared/keep "$PLUGINS/VST3/Tool.vst3"

    run_tool --delete "/var/VST-link/inner|/tmp/linkToEmpty|/tmp/broken.vst3|$PLUGINS/VST3/Evil.vst3|$PLUGINS/VST3/Tool.vst3"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 5
Deleting files finished with code 0
OUT
    expect_stderr <<ERR
${SKIPPED}/var/VST-link/inner
ERR
    expect_file /tmp/plain/inner/file.txt "x
"
    expect_absent /tmp/linkToEmpty
    expect_empty_dir /tmp/emptyTarget
    expect_link /tmp/broken.vst3 /tmp/nowhere
    expect_empty_dir "$PLUGINS/VST3"
    expect_tree /Users/Shared/keep <<'TREE'
f precious
TREE
}

case_dot_dot_is_resolved_before_judging() {
    mkdir -p "$PLUGINS/VST3/Plug.vst3/Contents" "$PLUGINS/Components/Other.component" /tmp/empty
    echo x >"$PLUGINS/VST3/Plug.vst3/Contents/x"

    run_tool --delete "$PLUGINS/VST3/Plug.vst3/../../Components|$PLUGINS/VST3/Plug.vst3/..|$PLUGINS/VST3/..|/tmp/empty/.|$PLUGINS/VST3/../../../../tmp/empty"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 5
Deleting files finished with code 0
OUT
    expect_stderr <<ERR
${SKIPPED}$PLUGINS/VST3/Plug.vst3/../../Components
${SKIPPED}$PLUGINS/VST3/Plug.vst3/..
${SKIPPED}$PLUGINS/VST3/..
${SKIPPED}/tmp/empty/.
ERR
    expect_tree "$PLUGINS" <<'TREE'
d Components
d Components/Other.component
d VST3
d VST3/Plug.vst3
d VST3/Plug.vst3/Contents
f VST3/Plug.vst3/Contents/x
TREE
    expect_absent /tmp/empty
}

case_names_with_shell_characters_are_plain_bytes() {
    local strange
    strange=$'/tmp/a b "q" \'r\' $HOME `touch /tmp/pwned`;x\ny\xff'
    mkdir -p "$strange"
    echo x >"$strange.txt"
    mkdir -p "$strange.vst3/Contents"

    run_tool --delete "$strange|$strange.txt|$strange.vst3"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 3
Deleting files finished with code 0
OUT
    # The name escaped, so that its line break cannot start a line.
    expect_stderr < <(printf '%s%s\n' "$SKIPPED" \
        '/tmp/a b "q" '\''r'\'' $HOME `touch /tmp/pwned`;x\ny\udcff.txt')
    expect_absent "$strange"
    expect_absent "$strange.vst3"
    expect_file "$strange.txt" "x
"
    expect_absent /tmp/pwned
}

case_value_forms() {
    mkdir -p /tmp/work/true /tmp/work/a /tmp/work/b
    cd /tmp/work || fail "cd"
    # "--delete" as the last token: the relative path "true".
    run_tool --pluginFormats vst3 --delete
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 1
Deleting files finished with code 0
OUT
    expect_stderr </dev/null
    expect_absent /tmp/work/true

    # The form with "=", a doubled and a trailing separator.
    run_tool --delete=a\|\|b\|
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 3
Deleting files finished with code 0
OUT
    expect_stderr </dev/null
    expect_empty_dir /tmp/work

    # An empty value gives no item at all.
    run_tool --delete=
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 0
Deleting files finished with code 0
OUT
    cd / || fail "cd"
}

case_unlistable_folder_ends_the_command() {
    mkdir -p /tmp/first.vst3 /tmp/locked/inside /tmp/later
    echo x >/tmp/locked/inside/file
    chmod 000 /tmp/locked
    # Without these capabilities root is held to the permission bits.
    cat >/usr/local/bin/stowhand-without-dac <<EOF
#!/bin/sh
exec setpriv --bounding-set -dac_override,-dac_read_search "$STOWHAND" "\$@"
EOF
    chmod 755 /usr/local/bin/stowhand-without-dac

    STOWHAND=/usr/local/bin/stowhand-without-dac run_tool --delete "/tmp/first.vst3|/tmp/locked|/tmp/later"
    expect_exit 1
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 3
OUT
    expect_stderr <<'ERR'
failed to list folder '/tmp/locked': Permission denied
ERR
    expect_absent /tmp/first.vst3
    expect_dir /tmp/later
    chmod 755 /tmp/locked
    expect_file /tmp/locked/inside/file "x
"
}

case_removal_stops_at_another_volume() {
    # Another volume mounted inside the bundle: the removal never enters it,
    # and the command ends there.
    mkdir -p /tmp/Partial.vst3/a /tmp/Partial.vst3/ro /tmp/later
    echo x >/tmp/Partial.vst3/a/file
    mount_tmpfs /tmp/Partial.vst3/ro 1m
    echo x >/tmp/Partial.vst3/ro/kept
    mount -o remount,ro /tmp/Partial.vst3/ro

    run_tool --delete "/tmp/Partial.vst3|/tmp/later"
    expect_exit 1
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 2
OUT
    expect_stderr <<'ERR'
failed to delete '/tmp/Partial.vst3/ro': it is on another volume
ERR
    expect_file /tmp/Partial.vst3/ro/kept "x
"
    expect_dir /tmp/later
    umount /tmp/Partial.vst3/ro
}

case_a_hundred_thousand_items() {
    # One argument holds at most 128 KiB here, so the list is made of
    # one-letter names relative to the working folder, repeated, and empty
    # items (three of every four): even letters name empty folders, odd
    # letters files.
    mkdir -p /tmp/many
    cd /tmp/many || fail "cd"
    local names=(a b c d e f g h i j k l m n o p q r s t u v w x y z A B C D E F G H I J K L M N O P Q R S T U V W X Y Z)
    local index
    for index in "${!names[@]}"; do
        if [ $((index % 2)) -eq 0 ]; then mkdir "${names[$index]}"; else echo x >"${names[$index]}"; fi
    done
    awk -v count=100000 -v names="${names[*]}" 'BEGIN {
        n = split(names, name, " ")
        for (i = 0; i < count; i++) print (i % 4 == 0 || i == count - 1) ? name[int(i / 4) % n + 1] : ""
    }' >"$E2E/items"
    local value
    value=$(paste -sd'|' "$E2E/items")
    run_tool --delete "$value"
    expect_exit 0
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 100000
Deleting files finished with code 0
OUT
    # Every mention of a file is reported, in order.
    local files=()
    for index in "${!names[@]}"; do
        [ $((index % 2)) -eq 1 ] && files+=("${names[$index]}")
    done
    grep -xF -f <(printf '%s\n' "${files[@]}") "$E2E/items" | sed "s/^/$SKIPPED/" | expect_stderr
    tree_of /tmp/many | sort >"$E2E/actual"
    printf 'f %s\n' "${files[@]}" | LC_ALL=C sort | compare_with_input "tree below /tmp/many"
    cd / || fail "cd"
}

case_a_path_too_long_ends_the_command() {
    mkdir -p /tmp/later.vst3
    local long
    long=/tmp/$(head -c 100000 /dev/zero | tr '\0' 'x')
    run_tool --delete "$long|/tmp/later.vst3"
    expect_exit 1
    expect_stdout <<'OUT'
--delete
deleteFilesAndFolders 2
OUT
    # The standard library words the message; it names the reason.
    [ "$(wc -l <"$E2E/stderr")" -eq 1 ] || fail "expected one line on standard error"
    grep -q 'File name too long' "$E2E/stderr" || fail "no reason on standard error"
    pass
    expect_dir /tmp/later.vst3
}
