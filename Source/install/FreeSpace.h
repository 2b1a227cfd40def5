#pragma once

#include "FileDescriptor.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Room on the destination volumes, checked before anything changes.
//
// Rule: what a command will copy to a volume (files that cannot be renamed
// there because they are on another volume) is counted by the bytes they
// will take there: their blocks, holes excluded, or their length where
// holes cannot be told and the copy is written whole (measureCopiedBytes);
// and compared with what the volume grants the tool (statvfs f_bavail) less
// a margin for folders and file-system metadata. A volume that is short
// ends the command before its first change.

/// The bytes a copy of an entry with |status| takes: its allocated blocks
/// (a compressed file's length).
std::uint64_t getAllocatedBytes(const struct stat& status);

/// |bytes| with the margin added: a fiftieth more and one MiB.
std::uint64_t addSpaceMargin(std::uint64_t bytes);

/// The bytes the volume of the open |folder| grants new data; false with
/// errno set when the system cannot say.
bool getAvailableBytes(int folder, std::uint64_t& available);

/// The bytes to be copied to each volume, named by a folder on it.
class SpaceNeeds
{
public:
    /// |bytes| more go to the volume of |folder| (open; duplicated here),
    /// shown as |shown| in the message.
    void add(int folder, const std::string& shown, std::uint64_t bytes);

    /// Throws CommandError (describeSpaceShortage) for the first volume
    /// whose needs, with the margin, exceed what it has. A volume whose
    /// space cannot be read is not judged.
    void check(const std::string& product) const;

    std::uint64_t totalBytes() const;

private:
    struct Volume
    {
        FileDescriptor folder;
        std::string shown;
        std::uint64_t bytes = 0;
    };
    std::map<dev_t, Volume> volumes;
};
