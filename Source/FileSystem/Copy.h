#pragma once

#include <string>
#include <sys/stat.h>

// Copying one entry across volumes, where a rename cannot be.
//
// Rule: a copy is made under a temporary name and renamed into place only
// when complete, so no partial file is ever seen at the target's name; it
// gets the source's owner and group, as a rename would keep them, and never
// its set-id bits. Every owner and mode change is checked: a copy whose
// owner or mode cannot be set is removed and the failure returned.

/// Copies what is left of |from| into |to|; false with errno set on failure.
bool copyData(int from, int to);

/// Copies the regular file |input| (status |source|) to |target| in
/// |folder|; 0 or an errno value. With |placed|, the copy's status once it
/// is in place.
int copyRegularFile(int input, const struct stat& source, int folder, const std::string& target,
                    struct stat* placed = nullptr);

/// Makes the same link as |name| of |sourceFolder| at |target| of |folder|,
/// owned like the source link; 0 or an errno value (EAGAIN: the source is no
/// link any more). |placed| as above.
int copySymbolicLink(int sourceFolder, const std::string& name, int folder,
                     const std::string& target, struct stat* placed = nullptr);
