/*
 * Checks the sentence and the exit code made from a file system error. Each case builds an error
 * from an operation, a path, a code and, for a copy, a second path, then passes it to both
 * functions.
 */
#include "Messages.h"

#include "ExitCodes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

// The commands' words for the layer's errors, and the exit code from the
// error's kind: a path that reads like a reason changes neither.
TEST(Messages, WordEachErrorAndTakeTheExitCodeFromItsKind)
{
    // The path contains the system's text for EPERM, but its error is EACCES: a search of the
    // message for the reason would pick the wrong exit code.
    const std::string odd = "/x/Operation not permitted";
    struct Case
    {
        FileSystemError error;
        const char* message;
        int exitCode;
    };
    // Only EPERM while creating a folder gives kExitPermissionDenied here; EPERM on opening one,
    // or EACCES on creating one, gives kExitError. Condition::Changed is worded by operation:
    // moved, deleted, resolved or handed over. Errno reasons are the system's own texts; "Invalid
    // cross-device link" is glibc's wording.
    const Case cases[] = {
        {{Operation::CreateFolder, "/a", makeErrnoCode(EPERM)},
         "failed to create directory '/a': Operation not permitted", kExitPermissionDenied},
        {{Operation::CreateFolder, odd, makeErrnoCode(EACCES)},
         "failed to create directory '/x/Operation not permitted': Permission denied", kExitError},
        {{Operation::OpenFolder, "/a", makeErrnoCode(EPERM)},
         "failed to open folder '/a': Operation not permitted", kExitError},
        {{Operation::Copy, "/s", makeErrnoCode(EXDEV), "/t"},
         "failed to copy file '/s' to '/t': Invalid cross-device link", kExitError},
        {{Operation::Copy, "/s", make_error_code(Condition::NotRegular), "/t"},
         "failed to copy file '/s' to '/t': Not a regular file", kExitError},
        {{Operation::Move, "/m", make_error_code(Condition::Changed)},
         "failed to move the files of '/m': it changed while its files were being moved", kExitError},
        {{Operation::Delete, "/d", make_error_code(Condition::Changed)},
         "failed to delete '/d': it changed while it was being deleted", kExitError},
        {{Operation::Delete, "/d", make_error_code(Condition::OtherVolume)},
         "failed to delete '/d': it is on another volume", kExitError},
        {{Operation::OpenFolder, "/r", make_error_code(Condition::Changed)},
         "failed to open folder '/r': it changed while it was being resolved", kExitError},
        {{Operation::FollowLink, "/l", make_error_code(Condition::UnsafeLink)},
         "refusing to follow symbolic link '/l': it belongs to a user and leads to a folder of "
         "another owner",
         kExitError},
        {{Operation::HandOver, "/h", make_error_code(Condition::HardLinked)},
         "not handing over '/h': it has more than one hard link", kExitError},
        {{Operation::HandOver, "/h", make_error_code(Condition::Changed)},
         "failed to hand over '/h': it changed while it was being handed over", kExitError},
        {{Operation::Examine, "/e", makeErrnoCode(ELOOP)},
         "failed to examine '/e': Too many levels of symbolic links", kExitError},
        {{Operation::List, "/l", makeErrnoCode(EACCES)},
         "failed to list folder '/l': Permission denied", kExitError},
    };
    for (const Case& test : cases)
    {
        EXPECT_EQ(wordFileSystemError(test.error), test.message);
        // The message names the failing case, as all of them share this line.
        EXPECT_EQ(getExitCodeFor(test.error), test.exitCode) << test.message;
    }
}
