#pragma once

#include "FileDescriptor.h"

#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

// Walking a tree through descriptors.
//
// Rule: one walker serves every walk, and it tells its caller every event,
// as fts_read(3) does; no walk ends without its caller learning why. Each
// folder is listed whole before anything in it is changed; at most
// kOpenLevels levels are open whatever the depth: deeper levels are closed
// and found again through ".." on the way back, checked by device and inode
// to be the folder that was left. Entries are opened one name at a time,
// never following a link.

/// What the walker hands its caller at each step.
enum class WalkEvent
{
    FolderBefore,     ///< a folder, before its contents (skip() leaves them out)
    FolderAfter,      ///< a folder, after its contents (rereadFolder() walks it again)
    Entry,            ///< a file, link or other non-folder; type DT_UNKNOWN: gone meanwhile
    FolderUnreadable, ///< a folder that could not be opened or listed; |error| says why
    Changed,          ///< an entry that changed under the walk; |error| says how
};

/// One step of a walk. |folder| holds the entry |name| (for the walk's top:
/// -1 and an empty name); for FolderBefore and FolderAfter |opened| is the
/// folder itself and |status| its status (FolderBefore only). Descriptors
/// are valid until the next step.
struct WalkStep
{
    WalkEvent event = WalkEvent::Entry;
    int folder = -1;
    std::string name;
    unsigned char type = DT_UNKNOWN; ///< Entry: the listing's type, asked when unknown
    ino_t inode = 0; ///< Entry: the listing's inode number
    int opened = -1;
    struct stat status{};
    int error = 0; ///< errno value; Changed: 0 when ".." was no longer the folder left
    /// Changed and FolderAfter: the step is about the current folder itself,
    /// not an entry in it.
    bool isCurrentFolder = false;
    /// FolderUnreadable: the folder of the last FolderBefore could not be
    /// listed (rather than opened).
    bool listingFailed = false;
};

/// One entry of a listing; |type| is the listing's DT_ value.
struct ListedEntry
{
    std::string name;
    unsigned char type;
    ino_t inode;
};

/// Walks levels keep open besides the top.
constexpr std::size_t kOpenLevels = 12;

/// The folders from a walk's top down to where it stands, with at most
/// kOpenLevels of them open besides the top. The walker's mechanism, shared
/// with the move's second pass over the folders it collected.
class FolderTrail
{
public:
    struct Level
    {
        std::string name; // in the level above; empty for the top
        FileDescriptor folder;   // closed beyond the window, found again through ".."
        struct stat identity{};  // noted when the folder is closed
        std::vector<ListedEntry> entries;
        std::size_t next = 0;
        int reads = 1; // times the listing was read

        int fd() const { return folder.get(); }
        bool isOpen() const { return folder.isOpen(); }
    };

    Level& top() { return levels.back(); }
    Level& parentOfTop() { return levels[levels.size() - 2]; }
    std::size_t depth() const { return levels.size(); }
    bool empty() const { return levels.empty(); }

    /// Lists |folder| into a new top level; false with errno set when it
    /// cannot be listed.
    bool pushListed(FileDescriptor folder, const std::string& name);
    /// A new top level for a folder whose entries are known already.
    void pushOpen(FileDescriptor folder, const std::string& name);
    void pop() { levels.pop_back(); }
    /// Makes sure the level below the top is open: found again through ".."
    /// of the top and checked against what it was. False when it is not the
    /// same folder any more (or cannot be opened).
    bool reopenParentOfTop();
    /// Lists the top level again from its start; false with errno set.
    bool relistTop();
    /// The path of the top level's entry |name| (or of the top level
    /// itself), |root| being the path of the trail's top.
    std::string pathOf(const std::string& root, const std::string& name = {}) const;
    /// The names from below the trail's top to |name| in the top level.
    std::vector<std::string> namesOf(const std::string& name) const;

private:
    void closeBeyondWindow();
    std::vector<Level> levels;
};

class TreeWalker
{
public:
    /// Walks the open folder |top|; the first step is its FolderBefore.
    explicit TreeWalker(FileDescriptor top);

    /// The next step into |step|; false once the walk is over.
    bool next(WalkStep& step);
    /// After FolderBefore: its contents are not walked (no FolderAfter).
    void skip() { pendingSkipped = true; }
    /// After Entry: the entry turned out to be a folder; it is entered next.
    void enterAsFolder();
    /// After FolderAfter: the folder is listed again and walked from its
    /// start; false with errno set when it cannot be.
    bool rereadFolder();
    /// After FolderAfter: the folder's descriptor passes to the caller, who
    /// may use it where the walk found the folder; the walk goes on without
    /// it (no rereadFolder then).
    FileDescriptor takeFolder() { return std::move(trail.top().folder); }

    /// The path of what |step| is about, |root| being the path of the top.
    std::string pathOf(const std::string& root, const WalkStep& step) const;
    /// The names from below the top to the entry of |step|.
    std::vector<std::string> namesOf(const WalkStep& step) const { return trail.namesOf(step.name); }
    /// After FolderAfter: how often the folder was listed.
    int readsOfFolder() { return trail.top().reads; }
    /// Levels listed; 1 while in the top folder.
    std::size_t depth() const { return trail.depth(); }

private:
    enum class State { Start, Pending, Walking, AfterFolder, Done };
    void reportTop(WalkStep& step);
    void reportEntry(int folder, const ListedEntry& entry, WalkStep& step);
    void reportFolderAfter(FolderTrail::Level& level, WalkStep& step);
    bool enterPending(WalkStep& step);

    FolderTrail trail;
    State state = State::Start;
    FileDescriptor pending; // the folder last reported by FolderBefore
    std::string pendingName;
    bool pendingSkipped = false;
    bool revisit = false;
};

/// Opens the folder |name| of |parent| for reading, following a link there
/// only when |followLink|; not open with errno set on failure.
FileDescriptor openFolderEntry(int parent, const std::string& name, bool followLink);

/// Lists the open |folder| (taken over); false with errno set on failure.
bool listFolderEntries(FileDescriptor folder, std::vector<ListedEntry>& entries);

/// Appends the entries of the open |folder| from its current offset on
/// (but "." and ".."), as getdents gives them: name, type and inode, no
/// status; the descriptor stays the caller's. False with errno set.
bool readFolderEntries(int folder, std::vector<ListedEntry>& entries);

/// The type of the listed |entry| of |folder| (DT_DIR, DT_REG, DT_LNK, or
/// DT_FIFO for any other kind): the listing's, its status only where the
/// listing gives none; DT_UNKNOWN when it is gone.
unsigned char getListedType(int folder, const ListedEntry& entry);

/// Whether the volume of the open |folder| is one whose listings give each
/// file its own inode number (the one its status shows): the disk and
/// memory file systems named in Walker.cpp. Others (overlays, network and
/// user-space volumes) may number a listing otherwise.
bool listsFileInodes(int folder);

/// A seam for tests: the |count|th folder that walks enter from now on
/// (the top counts) fails to open with |error|, as if the system refused it.
void injectWalkFault(int count, int error);
