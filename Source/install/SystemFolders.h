#pragma once

#include "Trust.h"

#include <string>

// The system's own folders, in one table. A Folder is never handed to a
// user and never deleted, whatever the caller names: the top of every
// volume, the folders every user shares and the system's own. Recognised by
// what they are (device and inode, so every spelling of a path to them
// counts: on macOS the data volume's folders are also below
// /System/Volumes/Data), and, for the hand-over, by the walked path as well,
// ignoring ASCII case as the platform's default file system does.
struct SystemPath
{
    const char* path;
};

inline constexpr SystemPath kSystemPaths[] = {
    {"/Applications"},
    {"/Library"},
    {"/Library/Application Support"},
    {"/Library/Application Support/Avid"},
    {"/Library/Application Support/Avid/Audio"},
    {"/Library/Application Support/Avid/Audio/Plug-Ins"},
    {"/Library/Application Support/Native Instruments"},
    {"/Library/Audio"},
    {"/Library/Audio/Plug-Ins"},
    {"/Library/Audio/Plug-Ins/Components"},
    {"/Library/Audio/Plug-Ins/VST"},
    {"/Library/Audio/Plug-Ins/VST3"},
    {"/Library/LaunchAgents"},
    {"/Library/LaunchDaemons"},
    {"/Library/Preferences"},
    {"/System"},
    {"/Users"},
    {"/Users/Shared"},
    {"/Volumes"},
    {"/private"},
    {"/private/etc"},
    {"/private/tmp"},
    {"/private/var"},
    {"/usr/local"},
};

/// Whether |path| is one of the protected folders of kSystemPaths, by its
/// text, ignoring ASCII case.
bool isSystemFolderPath(const std::string& path);

// Each folder directly below these is a volume or a user's home.
inline constexpr const char* kFoldersOfOthers[] = {"/Volumes", "/Users"};

/// The identities of the protected folders of kSystemPaths and of every user's home, taken at the
/// first call (once per run: the tool is short-lived).
const ProtectedFolders& getSystemFolderIdentities();

/// The identities of kFoldersOfOthers, taken at the first call.
const ProtectedFolders& getFoldersOfOthersIdentities();
