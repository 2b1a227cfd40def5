#include "Copy.h"
#include "Error.h"
#include "HandOver.h"
#include "Move.h"
#include "Names.h"
#include "Remove.h"
#include "Resolve.h"
#include "Walker.h"
#include "Messages.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// Not root: the owner that a user's links and folders get here.
constexpr uid_t kUser = 1;
constexpr uid_t kOtherUser = 2;

void makeLinkOwnedBy(const fs::path& link, const fs::path& target, uid_t owner)
{
    fs::create_symlink(target, link);
    ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
}

std::string getResolutionError(const std::string& path, unsigned flags)
{
    try
    {
        resolvePath(path, flags);
    }
    catch (const FileSystemError& error)
    {
        return wordFileSystemError(error);
    }
    return {};
}

// Lowers the open-file limit for the life of the object.
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

// Makes |depth| nested folders named "d" below |folder|, each holding a file
// "f", through descriptors: the whole path is longer than the system takes.
void makeDeepTree(const fs::path& folder, int depth)
{
    FileDescriptor current(open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    for (int level = 0; level < depth; ++level)
    {
        ASSERT_EQ(mkdirat(current.get(), "d", 0755), 0);
        FileDescriptor file(openat(current.get(), "f", O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(file.isOpen());
        current.reset(openat(current.get(), "d", O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(current.isOpen());
    }
}

// The depth of the chain of "d" folders below |folder|, checking that each
// level holds its file "f".
int measureDeepTree(const fs::path& folder)
{
    FileDescriptor current(open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    int depth = 0;
    struct stat status{};
    while (fstatat(current.get(), "d", &status, 0) == 0)
    {
        if (fstatat(current.get(), "f", &status, 0) != 0)
            return -1;
        current.reset(openat(current.get(), "d", O_RDONLY | O_DIRECTORY));
        ++depth;
    }
    return depth;
}

void removeAt(const fs::path& path)
{
    const FileDescriptor parent(open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY));
    removeTree(parent.get(), path.filename().string(), path.string());
}
} // namespace

TEST(ResolveFolderForChange, WalksPlainFoldersAndCreatesMissingOnes)
{
    ScopedTempDir dir;
    const Resolved made =
        resolvePath((dir / "a/./b//c").string(), kResolveCreate);
    ASSERT_TRUE(made.folder.isOpen());
    EXPECT_EQ(made.path, (dir / "a/b/c").string());
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

    const Resolved missing =
        resolvePath((dir / "x/y").string(), 0u);
    EXPECT_FALSE(missing.folder.isOpen());
    EXPECT_FALSE(fs::exists(dir / "x"));

    const Resolved up =
        resolvePath((dir / "a/b/../b/c/..").string(), 0u);
    EXPECT_EQ(up.path, (dir / "a/b").string());
}

// ".." in the caller's path goes back to the folder before it, as the walk
// came, never to the folder above wherever a link led.
TEST(ResolveFolderForChange, DotDotGoesBackTheWayItCame)
{
    ScopedTempDir dir;
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "elsewhere/deep");
    fs::create_directories(dir / "elsewhere/x");
    fs::create_directory_symlink(dir / "elsewhere/deep", dir / "link");
    const Resolved resolved = resolvePath((dir / "link/../x").string(), 0u);
    ASSERT_TRUE(resolved.folder.isOpen());
    EXPECT_EQ(resolved.path, (dir / "x").string());
    struct stat opened{};
    struct stat wanted{};
    ASSERT_EQ(fstat(resolved.folder.get(), &opened), 0);
    ASSERT_EQ(stat((dir / "x").c_str(), &wanted), 0);
    EXPECT_EQ(opened.st_ino, wanted.st_ino);
}

TEST(ResolveFolderForChange, FileInTheWayIsReportedAsMkdirWould)
{
    ScopedTempDir dir;
    writeFile(dir / "file");
    EXPECT_EQ(getResolutionError((dir / "file").string(), 0u),
              "failed to open folder '" + (dir / "file").string() + "': Not a directory");
    EXPECT_EQ(getResolutionError((dir / "file").string(), kResolveCreate),
              "failed to create directory '" + (dir / "file").string() + "': File exists");
    EXPECT_EQ(getResolutionError((dir / "file/sub").string(), kResolveCreate),
              "failed to create directory '" + (dir / "file/sub").string() + "': Not a directory");
    EXPECT_EQ(getResolutionError((dir / "file").string(), kResolveCreate | kResolveOnTheWay),
              "failed to create directory '" + (dir / "file").string() + "': Not a directory");
}

// A destination is resolved once, as far as it exists; what is missing is
// made from there with the errors a resolution that creates would give.
TEST(ResolveNearest, StopsAtTheFirstMissingNameAndCreatesTheRestFromThere)
{
    ScopedTempDir dir;
    fs::create_directories(dir / "a/b");
    writeFile(dir / "a/file");
    const struct
    {
        std::string path;
        bool known;
        std::string walked;
        std::vector<std::string> missing;
    } cases[] = {
        {(dir / "a/b").string(), true, (dir / "a/b").string(), {}},
        {(dir / "a/b/c/d/").string(), true, (dir / "a/b").string(), {"c", "d"}},
        {(dir / "a/x/../b/c").string(), true, (dir / "a/b").string(), {"c"}},
        {(dir / "a/file").string(), true, (dir / "a").string(), {"file"}}, // a file at the end
        {(dir / "a/file/c").string(), false, "", {}},                       // a file on the way
    };
    for (const auto& test : cases)
    {
        const NearestFolder nearest = resolveNearest(test.path);
        EXPECT_EQ(nearest.folder.isOpen(), test.known) << test.path;
        if (!test.known)
            continue;
        EXPECT_EQ(nearest.walked, test.walked) << test.path;
        EXPECT_EQ(nearest.missing, test.missing) << test.path;
    }

    std::vector<std::string> created;
    const CreatedFolderHook hook = [&](int, const std::string&, const std::string& walked) {
        created.push_back(walked);
    };
    const FileDescriptor made = createMissing(resolveNearest((dir / "a/b/c/d").string()),
                                              (dir / "a/b/c/d").string(), &hook);
    EXPECT_TRUE(made.isOpen());
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c/d"));
    EXPECT_EQ(created, (std::vector<std::string>{(dir / "a/b/c").string(), (dir / "a/b/c/d").string()}));
    const std::string file = (dir / "a/file").string();
    for (const bool onTheWay : {false, true})
        try
        {
            createMissing(resolveNearest(file), file, nullptr, kNoUser, onTheWay);
            ADD_FAILURE() << "a file in the way was taken for a folder";
        }
        catch (const FileSystemError& error)
        {
            EXPECT_EQ(wordFileSystemError(error),
                      getResolutionError(file, kResolveCreate | (onTheWay ? kResolveOnTheWay : 0u)));
        }
}

// Which links a resolution follows: the link's owner and the owner of the
// folder it leads to decide, never the folder that holds the link.
TEST(ResolveFolderForChange, FollowsOnlySafeLinks)
{
    // Where the link lies: a folder every user may write, as /tmp or
    // /Users/Shared (sticky), or a folder only root may change.
    enum class Holder { Shared, RootOnly };
    struct Case
    {
        const char* name;
        Holder holder;
        uid_t linkOwner;
        uid_t targetOwner;
        bool secondName; // a hard link to the link, as any user may make on macOS
        bool followed;
    };
    const Case cases[] = {
        {"root's link in root's folder to root's folder", Holder::RootOnly, 0, 0, false, true},
        {"root's link in root's folder to a user's folder", Holder::RootOnly, 0, kUser, false, true},
        {"root's link with a second name", Holder::RootOnly, 0, 0, true, false},
        {"root's link where every user may put one", Holder::Shared, 0, 0, false, false},
        {"user's link to the user's folder", Holder::Shared, kUser, kUser, false, true},
        {"user's link to root's folder", Holder::Shared, kUser, 0, false, false},
        {"user's link to another user's folder", Holder::Shared, kUser, kOtherUser, false, false},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        ScopedTempDir dir;
        fs::create_directories(dir / "target/inside");
        ASSERT_EQ(chown((dir / "target").c_str(), test.targetOwner, test.targetOwner), 0);
        fs::create_directories(dir / "holder");
        ASSERT_EQ(chown((dir / "holder").c_str(), 0, 0), 0);
        fs::permissions(dir / "holder", test.holder == Holder::Shared ? fs::perms::all | fs::perms::sticky_bit
                                                                      : fs::perms(0755));
        makeLinkOwnedBy(dir / "holder/link", dir / "target", test.linkOwner);
        if (test.secondName)
        {
            ASSERT_EQ(linkat(AT_FDCWD, (dir / "holder/link").c_str(), AT_FDCWD, (dir / "second").c_str(), 0), 0);
        }

        const std::string path = (dir / "holder/link/inside").string();
        if (test.followed)
        {
            const Resolved resolved = resolvePath(path, 0u);
            ASSERT_TRUE(resolved.folder.isOpen());
            EXPECT_EQ(resolved.path, (dir / "target/inside").string());
        }
        else
        {
            EXPECT_EQ(getResolutionError(path, kResolveCreate),
                      "refusing to follow symbolic link '" + (dir / "holder/link").string()
                          + "': it belongs to a user and leads to a folder of another owner");
        }
    }
}

TEST(ResolveFolderForChange, LinksLeadingNowhereCreateNothing)
{
    ScopedTempDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink("real/missing", dir / "dangling");
    fs::create_symlink("loop", dir / "loop");
    EXPECT_FALSE(resolvePath((dir / "dangling").string(), 0u)
                     .folder.isOpen());
    EXPECT_EQ(getResolutionError((dir / "dangling/sub").string(), kResolveCreate),
              "failed to create directory '" + (dir / "dangling/sub").string()
                  + "': No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "real/missing"));
    EXPECT_NE(getResolutionError((dir / "loop/sub").string(), kResolveCreate)
                  .find("Too many levels of symbolic links"),
              std::string::npos);
}

TEST(ResolveEntryForChange, NamesTheEntryBeforeATrailingSeparator)
{
    ScopedTempDir dir;
    fs::create_directories(dir / "target");
    fs::create_symlink(dir / "target", dir / "link");
    const Resolved entry = resolvePath((dir / "link").string() + "//", kResolveEntry);
    ASSERT_TRUE(entry.folder.isOpen());
    EXPECT_EQ(entry.name, "link");
    EXPECT_EQ(entry.path, (dir / "link").string());

    const Resolved dots = resolvePath((dir / "target/..").string(), kResolveEntry);
    EXPECT_EQ(dots.path, dir.path().string());
    EXPECT_EQ(resolvePath("/", kResolveEntry).name, "");
}

TEST(RemoveTree, RemovesLinksThemselvesAndKeepsTheirTargets)
{
    ScopedTempDir dir;
    writeFile(dir / "outside/keep.txt", "keep");
    writeFile(dir / "tree/a/file.txt");
    fs::create_symlink(dir / "outside", dir / "tree/a/folder-link");
    fs::create_symlink(dir / "outside/keep.txt", dir / "tree/file-link");
    const FileDescriptor parent(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));

    EXPECT_TRUE(removeTree(parent.get(), "tree", (dir / "tree").string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(readFile(dir / "outside/keep.txt"), "keep");
    EXPECT_FALSE(removeTree(parent.get(), "tree", (dir / "tree").string()));
}

TEST(RemoveTree, RefusesAnItemThatIsNoLongerTheOneJudged)
{
    ScopedTempDir dir;
    fs::create_directories(dir / "judged");
    struct stat judged{};
    ASSERT_EQ(lstat((dir / "judged").c_str(), &judged), 0);
    fs::rename(dir / "judged", dir / "moved");
    fs::create_directories(dir / "judged/other");
    const FileDescriptor parent(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    try
    {
        removeTree(parent.get(), "judged", "judged", &judged);
        FAIL();
    }
    catch (const FileSystemError& error)
    {
        EXPECT_EQ(wordFileSystemError(error),
                  "failed to delete 'judged': it changed while it was being deleted");
    }
    EXPECT_TRUE(fs::exists(dir / "judged/other"));
}

// The move's walk saw "product/sub"; before the source is removed, its
// owner swaps in another folder of hers at that name. That folder is not
// the move's to remove: it stays, whole, and the removal says why.
TEST(RemoveTree, RemovesOnlyTheFoldersTheMoveWalked)
{
    ScopedTempDir dir;
    writeFile(dir / "product/sub/moved.txt");
    writeFile(dir / "aside/sub/kept.txt", "kept");
    const FileDescriptor parent(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const FileDescriptor product(open((dir / "product").c_str(), O_RDONLY | O_DIRECTORY));
    MoveRules rules;
    rules.removeEmptiedFolders = true;
    WalkedFolders walked;
    rules.walkedFolders = &walked;
    moveTree(product.get(), (dir / "product").string(), {-1, (dir / "installed").string()}, rules);
    EXPECT_TRUE(fs::exists(dir / "installed/sub/moved.txt"));

    fs::create_directories(dir / "product/sub");
    fs::rename(dir / "aside/sub", dir / "product/sub");
    try
    {
        removeTree(parent.get(), "product", "product", nullptr, Interruptible::Yes, &walked);
        FAIL();
    }
    catch (const FileSystemError& error)
    {
        EXPECT_EQ(wordFileSystemError(error),
                  "failed to delete 'product/sub': it changed while it was being deleted");
    }
    EXPECT_EQ(readFile(dir / "product/sub/kept.txt"), "kept");
}

// Depth costs no descriptors: the walks close folders far above them and
// find them again through "..".
TEST(DeepTrees, MoveRemoveAndHandOverWorkBelowADescriptorLimit)
{
    constexpr int kDepth = 5000;
    ScopedTempDir dir("/dev/shm");
    fs::create_directories(dir / "source");
    makeDeepTree(dir / "source", kDepth);
    {
        const DescriptorLimit limit(64);
        const FileDescriptor source(open((dir / "source").c_str(), O_RDONLY | O_DIRECTORY));
        MoveRules rules;
        rules.removeEmptiedFolders = true;
        moveTree(source.get(), (dir / "source").string(), {-1, (dir / "target").string()}, rules);
    }
    // The deepest folder holds no file, so it does not move.
    EXPECT_EQ(measureDeepTree(dir / "target"), kDepth - 1);
    EXPECT_TRUE(fs::is_empty(dir / "source"));

    {
        const DescriptorLimit limit(64);
        const FileDescriptor parent(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
        handOverTree(parent.get(), "target", (dir / "target").string(), kUser, kUser, kNoUser,
                     [](const FileSystemError& error) { ADD_FAILURE() << error.what(); });
    }
    FileDescriptor deepest(open((dir / "target").c_str(), O_RDONLY | O_DIRECTORY));
    for (int level = 1; level < kDepth; ++level)
        deepest.reset(openat(deepest.get(), "d", O_RDONLY | O_DIRECTORY));
    struct stat status{};
    ASSERT_EQ(fstat(deepest.get(), &status), 0);
    EXPECT_EQ(status.st_uid, kUser);
    EXPECT_EQ(status.st_mode & 07777, 02775u);

    {
        const DescriptorLimit limit(64);
        removeAt(dir / "target");
    }
    EXPECT_FALSE(fs::exists(dir / "target"));
}

// A copy of a sparse file takes its data, not its length; the data stays in
// place and the length is kept. Its progress counts the whole length, holes
// included, as the totals do.
TEST(CopyRegularFile, KeepsHolesAndReportsTheWholeLength)
{
    constexpr off_t kLength = off_t{64} * 1024 * 1024;
    constexpr off_t kMiddle = kLength / 2;
    ScopedTempDir dir;
    {
        const FileDescriptor file(open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(pwrite(file.get(), "middle", 6, kMiddle), 6);
        ASSERT_EQ(ftruncate(file.get(), kLength), 0);
    }
    const FileDescriptor input(open((dir / "sparse").c_str(), O_RDONLY));
    struct stat source{};
    ASSERT_EQ(fstat(input.get(), &source), 0);
    if (source.st_blocks * 512 >= source.st_size)
        GTEST_SKIP() << "this file system keeps no holes";
    const FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    std::uint64_t reported = 0;
    const CopyProgress progress = [&reported](std::uint64_t bytes) { reported += bytes; };
    ASSERT_EQ(copyRegularFile(input.get(), source, folder.get(), "copy", nullptr, {}, &progress), 0);
    EXPECT_EQ(reported, static_cast<std::uint64_t>(kLength));

    struct stat copy{};
    ASSERT_EQ(stat((dir / "copy").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, kLength);
    EXPECT_LE(copy.st_blocks * 512, 1024 * 1024);
    const FileDescriptor copied(open((dir / "copy").c_str(), O_RDONLY));
    char text[6] = {};
    ASSERT_EQ(pread(copied.get(), text, sizeof text, kMiddle), 6);
    EXPECT_EQ(std::string(text, sizeof text), "middle");
    ASSERT_EQ(pread(copied.get(), text, sizeof text, 0), 6);
    EXPECT_EQ(std::string(text, sizeof text), std::string(6, '\0'));
}

#ifdef __linux__
// A copy keeps what a rename keeps: its times and its extended attributes
// (a long one, and one with zero bytes in it). Linux's attribute calls.
TEST(CopyRegularFile, KeepsTimesAndExtendedAttributes)
{
    ScopedTempDir dir;
    writeFile(dir / "source", "data");
    const std::string large(3000, 'x');
    const std::string binary("a\0b\0", 4);
    if (setxattr((dir / "source").c_str(), "user.signature", large.data(), large.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no user.* extended attributes";
    ASSERT_EQ(setxattr((dir / "source").c_str(), "user.finder", binary.data(), binary.size(), 0), 0);
    const struct timespec times[2] = {{1000000000, 123456789}, {1000000001, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "source").c_str(), times, 0), 0);

    const FileDescriptor input(open((dir / "source").c_str(), O_RDONLY));
    struct stat source{};
    ASSERT_EQ(fstat(input.get(), &source), 0);
    const FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    struct stat placed{};
    ASSERT_EQ(copyRegularFile(input.get(), source, folder.get(), "copy", &placed), 0);

    const auto readAttribute = [&](const char* name) {
        std::string value(100000, '\0');
        const ssize_t length = getxattr((dir / "copy").c_str(), name, value.data(), value.size());
        value.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
        return value;
    };
    EXPECT_EQ(readAttribute("user.signature"), large);
    EXPECT_EQ(readAttribute("user.finder"), binary);
    struct stat copy{};
    ASSERT_EQ(stat((dir / "copy").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, times[1].tv_nsec);
    EXPECT_EQ(copy.st_atim.tv_sec, times[0].tv_sec); // before a read moves it
    EXPECT_EQ(readFile(dir / "copy"), "data");
    // The status handed back (for the receipt) is the placed file's.
    EXPECT_EQ(placed.st_mtim.tv_sec, times[1].tv_sec);
}
#endif

TEST(HandOverTree, ChangesOwnerGroupAndModesButNoLinkNorHardLinkedFile)
{
    const mode_t savedMask = umask(022);
    ScopedTempDir dir;
    writeFile(dir / "outside/root-file", "root's");
    fs::permissions(dir / "outside/root-file", fs::perms::owner_read | fs::perms::owner_write);
    writeFile(dir / "shared/sub/plain", "plain");
    fs::permissions(dir / "shared/sub/plain", static_cast<fs::perms>(04755));
    fs::create_hard_link(dir / "outside/root-file", dir / "shared/sub/hard-link");
    fs::create_symlink(dir / "outside", dir / "shared/folder-link");

    std::vector<std::string> reported;
    const FileDescriptor parent(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    handOverTree(parent.get(), "shared", (dir / "shared").string(), kUser, kOtherUser, kNoUser,
                 [&](const FileSystemError& error) { reported.push_back(wordFileSystemError(error)); });
    EXPECT_EQ(reported, std::vector<std::string>{"not handing over '"
                                                 + (dir / "shared/sub/hard-link").string()
                                                 + "': it has more than one hard link"});

    struct Expected
    {
        const char* path;
        uid_t owner;
        mode_t mode;
    };
    const Expected expected[] = {
        {"shared", kUser, 02755 | 070},
        {"shared/sub", kUser, 02755 | 070},
        {"shared/sub/plain", kUser, 0775}, // no set-id bits once it changes hands
        {"outside", 0, 0755},
        {"outside/root-file", 0, 0600},
    };
    for (const Expected& item : expected)
    {
        SCOPED_TRACE(item.path);
        struct stat status{};
        ASSERT_EQ(lstat((dir / item.path).c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, item.owner);
        EXPECT_EQ(status.st_mode & 07777, item.mode);
    }
    umask(savedMask);
}

namespace
{
// A tree of |folders| folders holding |files| files each, below |root|.
std::vector<fs::path> makeWideTree(const fs::path& root, int folders, int files)
{
    std::vector<fs::path> made;
    for (int folder = 0; folder < folders; ++folder)
        for (int file = 0; file < files; ++file)
        {
            const fs::path relative =
                fs::path("f" + std::to_string(folder)) / ("file" + std::to_string(file));
            writeFile(root / relative, relative.string());
            made.push_back(relative);
        }
    return made;
}

std::string getMoveError(const fs::path& source, const fs::path& target, const MoveRules& rules)
{
    const FileDescriptor folder(open(source.c_str(), O_RDONLY | O_DIRECTORY));
    try
    {
        moveTree(folder.get(), source.string(), {-1, target.string()}, rules);
    }
    catch (const FileSystemError& error)
    {
        return wordFileSystemError(error);
    }
    return {};
}
} // namespace

// A walk that cannot go on (a folder refused, descriptors run out) ends the
// move with an error before anything moved: no move is ever partly done and
// quiet. Each fault strikes at another folder of the walk.
TEST(MoveTree, AWalkThatStopsEarlyMovesNothingAndSaysWhy)
{
    struct Case
    {
        int folder; // the folder the walk fails to enter, the top being 1
        int error;
        const char* reason;
    };
    const Case cases[] = {
        {1, EMFILE, "Too many open files"},
        {2, EIO, "Input/output error"},
        {4, EMFILE, "Too many open files"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.folder);
        ScopedTempDir dir;
        const auto files = makeWideTree(dir / "source", 4, 3);
        injectWalkFault(test.folder, test.error);
        const std::string message = getMoveError(dir / "source", dir / "target", MoveRules());
        injectWalkFault(0, 0);
        EXPECT_EQ(message.rfind("failed to move the files of '" + (dir / "source").string(), 0), 0u)
            << message;
        EXPECT_NE(message.find(std::string("': ") + test.reason), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(dir / "target"));
        for (const auto& file : files)
            EXPECT_EQ(readFile(dir / "source" / file), file.string());
    }
}

// A file swapped for a folder (or another file) after the walk found it is
// not moved: the move ends there, and the folder stays where it was.
TEST(MoveTree, AnEntrySwappedAfterTheWalkIsNotMoved)
{
    for (const bool intoFolder : {true, false})
    {
        SCOPED_TRACE(intoFolder ? "a folder" : "another file");
        ScopedTempDir dir;
        writeFile(dir / "source/a.txt", "a");
        writeFile(dir / "source/b.txt", "b");
        std::string swapped;
        MoveRules rules;
        rules.placed = [&](const PlacedEntry& entry) {
            if (!swapped.empty())
                return;
            // The other file: put aside, and something else at its name.
            swapped = entry.name == "a.txt" ? "b.txt" : "a.txt";
            fs::rename(dir / "source" / swapped, dir / "aside");
            if (intoFolder)
                writeFile(dir / "source" / swapped / "inside.txt", "inside");
            else
                writeFile(dir / "source" / swapped, "other");
        };
        const std::string message = getMoveError(dir / "source", dir / "target", rules);
        EXPECT_EQ(message, "failed to copy file '" + (dir / "source" / swapped).string() + "' to '"
                               + (dir / "target" / swapped).string()
                               + "': it changed while its files were being moved");
        EXPECT_FALSE(fs::exists(dir / "target" / swapped));
        if (intoFolder)
            EXPECT_EQ(readFile(dir / "source" / swapped / "inside.txt"), "inside");
        else
            EXPECT_EQ(readFile(dir / "source" / swapped), "other");
    }
}

// Every file, link and folder a move puts in place is reported, with its
// own status; folders that were there already are not.
TEST(MoveTree, ReportsEveryEntryItPlaces)
{
    ScopedTempDir dir;
    writeFile(dir / "source/top.txt", "top");
    writeFile(dir / "source/old/in-old.txt", "in old");
    writeFile(dir / "source/new/deeper/in-new.txt", "in new");
    fs::create_symlink("top.txt", dir / "source/link");
    fs::create_directories(dir / "target/old");

    std::vector<std::string> reported;
    MoveRules rules;
    rules.placed = [&](const PlacedEntry& entry) {
        struct stat status{};
        ASSERT_EQ(fstatat(entry.folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(status.st_ino, entry.status.st_ino) << entry.path;
        const char* kinds[] = {"file", "link", "folder"};
        reported.push_back(std::string(kinds[static_cast<int>(entry.kind)])
                           + (entry.copied ? " copied " : " ") + entry.path);
    };
    EXPECT_EQ(getMoveError(dir / "source", dir / "target", rules), "");
    std::sort(reported.begin(), reported.end());
    const std::string target = (dir / "target").string();
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "file " + target + "/new/deeper/in-new.txt",
                            "file " + target + "/old/in-old.txt",
                            "file " + target + "/top.txt",
                            "folder " + target + "/new",
                            "folder " + target + "/new/deeper",
                            "link " + target + "/link",
                        }));

    // An error from the caller stops the move there.
    writeFile(dir / "source/second.txt", "second");
    rules.placed = [](const PlacedEntry&) {
        throw FileSystemError(Operation::Copy, "refused", makeErrnoCode(EPERM), "by the caller");
    };
    EXPECT_EQ(getMoveError(dir / "source", dir / "target", rules),
              "failed to copy file 'refused' to 'by the caller': Operation not permitted");
}

#ifdef __linux__
// A rename that fails for any reason but another volume is the move's
// error, with the rename's reason: nothing is copied. Here the source
// folder is append-only, so nothing may leave it (a copy could be read).
TEST(MoveTree, CopiesOnlyWhenTheRenameSaysAnotherVolume)
{
    ScopedTempDir dir;
    writeFile(dir / "source/a.txt", "a");
    FileDescriptor source(open((dir / "source").c_str(), O_RDONLY | O_DIRECTORY));
    int flags = 0;
    if (ioctl(source.get(), FS_IOC_GETFLAGS, &flags) != 0)
        GTEST_SKIP() << "no file attributes here";
    const int appendOnly = flags | FS_APPEND_FL;
    if (ioctl(source.get(), FS_IOC_SETFLAGS, &appendOnly) != 0)
        GTEST_SKIP() << "cannot make a folder append-only here (not root?)";
    const std::string message = getMoveError(dir / "source", dir / "target", MoveRules());
    ioctl(source.get(), FS_IOC_SETFLAGS, &flags);
    EXPECT_EQ(message, "failed to copy file '" + (dir / "source/a.txt").string() + "' to '"
                           + (dir / "target/a.txt").string() + "': Operation not permitted");
    EXPECT_TRUE(fs::is_empty(dir / "target"));
    EXPECT_EQ(readFile(dir / "source/a.txt"), "a");
}
#endif

// A copy whose owner cannot be set is removed, and the failure returned:
// made here by a process that may not give files to root.
TEST(CopyEntry, ACopyWhoseOwnerCannotBeSetIsRemoved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to copy as another user";
    ScopedTempDir dir;
    writeFile(dir / "source/file", "root's");
    fs::create_symlink("file", dir / "source/link");
    fs::create_directories(dir / "target");
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown((dir / "target").c_str(), kNobody, kNobody), 0);
    fs::permissions(dir / "source", fs::perms::all);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Exit status: 0 when both copies failed with EPERM. The folders are
        // opened first, as root; the copies are made as nobody.
        const FileDescriptor source(open((dir / "source").c_str(), O_RDONLY | O_DIRECTORY));
        const FileDescriptor target(open((dir / "target").c_str(), O_RDONLY | O_DIRECTORY));
        const FileDescriptor input(openat(source.get(), "file", O_RDONLY));
        struct stat status{};
        if (!input.isOpen() || fstat(input.get(), &status) != 0)
            _exit(11);
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(10);
        if (copyRegularFile(input.get(), status, target.get(), "file") != EPERM)
            _exit(12);
        if (copySymbolicLink(source.get(), "link", target.get(), "link") != EPERM)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(dir / "target"));
}

// The names are drawn from a pool refilled from the kernel: across its
// refills each is well formed and none comes twice.
TEST(TemporaryNames, AreDistinctAndRecognisedAcrossRefillsOfThePool)
{
    std::set<std::string> names;
    for (int index = 0; index < 1100; ++index)
    {
        const std::string name = makeTemporaryName();
        EXPECT_TRUE(isTemporaryName(name)) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_FALSE(isTemporaryName(".stowhand-0123456789abcdeg"));
    EXPECT_FALSE(isTemporaryName(".stowhand-0123456789abcde"));
}
