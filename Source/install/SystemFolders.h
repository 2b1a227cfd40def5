#pragma once

#include "Trust.h"

#include <string>

// The system's own folders, in one table. A Folder is never handed to a
// user and never deleted, whatever the caller names: the top of every
// volume, the folders every user shares and the system's own. Recognised by
// what they are (device and inode, so every spelling of a path to them
// counts: on macOS the data volume's folders are also below
// /System/Volumes/Data), and, for the hand-over, by the walked path as well,
// ignoring ASCII case as the platform's default file system does. Below a
// Tree, nothing is ever a product's destination: a receipt naming one is
// not trusted (compared ignoring ASCII case).
struct SystemPath
{
    const char* path;
    bool folder; ///< the folder itself is protected
    bool tree;   ///< everything below it is the system's
};

inline constexpr SystemPath kSystemPaths[] = {
    {"/Applications", true, true},
    {"/Library", true, false},
    {"/Library/Application Support", true, false},
    {"/Library/Application Support/Avid", true, false},
    {"/Library/Application Support/Avid/Audio", true, false},
    {"/Library/Application Support/Avid/Audio/Plug-Ins", true, false},
    {"/Library/Application Support/Native Instruments", true, false},
    {"/Library/Audio", true, false},
    {"/Library/Audio/Plug-Ins", true, false},
    {"/Library/Audio/Plug-Ins/Components", true, false},
    {"/Library/Audio/Plug-Ins/VST", true, false},
    {"/Library/Audio/Plug-Ins/VST3", true, false},
    {"/Library/Keychains", false, true},
    {"/Library/LaunchAgents", true, true},
    {"/Library/LaunchDaemons", true, true},
    {"/Library/Preferences", true, true},
    {"/Library/PrivilegedHelperTools", false, true},
    {"/Library/Security", false, true},
    {"/Library/StartupItems", false, true},
    {"/System", true, true},
    {"/Users", true, false},
    {"/Users/Shared", true, false},
    {"/Volumes", true, false},
    {"/bin", false, true},
    {"/cores", false, true},
    {"/dev", false, true},
    {"/etc", false, true},
    {"/private", true, true},
    {"/private/etc", true, false},
    {"/private/tmp", true, false},
    {"/private/var", true, false},
    {"/sbin", false, true},
    {"/usr", false, true},
    {"/usr/local", true, false},
    {"/var", false, true},
};

/// Whether |path| is one of the protected folders of kSystemPaths, by its
/// text, ignoring ASCII case.
bool isSystemFolderPath(const std::string& path);

/// Whether |path| is a Tree of kSystemPaths or lies below one, ignoring
/// ASCII case.
bool isInSystemTree(const std::string& path);

// Each folder directly below these is a volume or a user's home.
inline constexpr const char* kFoldersOfOthers[] = {"/Volumes", "/Users"};

/// The identities of the protected folders of kSystemPaths and of every user's home, taken at the
/// first call (once per run: the tool is short-lived).
const ProtectedFolders& getSystemFolderIdentities();

/// The identities of kFoldersOfOthers, taken at the first call.
const ProtectedFolders& getFoldersOfOthersIdentities();
