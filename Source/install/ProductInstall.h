#pragma once

#include "FileDescriptor.h"
#include "Resolve.h"

#include <optional>
#include <string>

struct InstallTargets;
struct RunContext;

// The execution of a product install.
//
// Rule: the product folder, the installation path, each destination and
// the shared folder are resolved once, judged on those descriptors, and
// reached from them after that: through the plan (InstallationPlan.h), the
// moves, the removals and the hand-over. An install session holds the
// product's receipt recorder and journal and lends them to the moves it
// carries out; the run's settings come from the RunContext it is given.

/// The entry |path| names, resolved once (links judged for |caller|);
/// nothing when a folder on the way is missing or no folder. Other failures
/// end the command, worded.
Resolved resolveEntryIfThere(const std::string& path, uid_t caller);
/// Whether anything stands at |entry| (a link followed).
bool entryExists(const Resolved& entry);

/// Installs the unpacked product folder |productFolder| (|productEntry|, as
/// resolveEntryIfThere found it) as |productName| to |targets|; returns 0 or
/// throws a CommandError.
/// A cut-off install of |productName| whose product folder is gone: when its
/// pending journal finds every planned file in place, the install finishes
/// (hand-over, receipt, the journal removed) and its exit code is returned;
/// nothing when there is no such journal (the folder is then missing).
std::optional<int> finishCutOffInstall(const std::string& productFolder, const std::string& productName,
                                       const InstallTargets& targets, RunContext& context);

int installExtractedProduct(const Resolved& productEntry, const std::string& productFolder,
                            const std::string& productName, const InstallTargets& targets,
                            RunContext& context);

/// Hands the parent folder of |sharedUserPath| to the caller's user (the
/// user a hand-over names, RunContext::getHandOverUser), creating it first.
/// Folders it makes are told to |created|.
void repairOwnershipAndPermissions(const std::string& sharedUserPath, RunContext& context,
                                   const CreatedFolderHook* created = nullptr);

// Single steps. Each resolves what it is given by its path (the install
// itself uses getDirectoryAndCreate only where a destination's way could
// not be resolved); moveHelper is kept for its unit tests.

/// Creates the folder |directory| and the folders above it; the open folder.
FileDescriptor createDirectory(const std::string& directory);
/// The folder |directory|, created when nothing stands at its name; not open
/// when something else stands there (a move into it then says so).
/// Links are judged for |caller|; folders made are told to |created|.
FileDescriptor getDirectoryAndCreate(const std::string& directory, uid_t caller = kNoUser,
                                     const CreatedFolderHook* created = nullptr);
/// Moves the files of |folderName| of the open product folder |product|
/// (its path |productFolder|; the whole product when the name is empty) to
/// |baseDirectory|, created first. Without |extension| every file moves and
/// the folder is removed afterwards; with it only such files move.
void moveHelper(int product, const std::string& productFolder, const std::string& folderName,
                const std::string& baseDirectory, const std::string& extension);
