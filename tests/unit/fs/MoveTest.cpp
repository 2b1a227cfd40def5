#include "Move.h"

#include "Error.h"
#include "FileDescriptor.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// A move whose walk is made first (to learn what it will take) moves what
// that walk found: folders it was told to skip and files added after it stay.
TEST(CollectedMove, MovesWhatTheWalkFoundAndNothingElse)
{
    ScopedTempDir temp;
    const fs::path source = temp / "source";
    const fs::path destination = temp / "destination";
    writeFile(source / "a.txt", "a");
    writeFile(source / "skip/b.txt", "b");
    writeFile(source / "keep/c.txt", "c");
    writeFile(source / "keep/deeper/d.bin", std::string(10000, 'd'));
    FileDescriptor folder(open(source.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder.isOpen());

    MoveRules rules;
    rules.skipFolder = [](const std::vector<std::string>& relative) {
        return relative == std::vector<std::string>{"skip"};
    };
    rules.measure = [](dev_t) { return true; };
    const MoveList list = collectMove(folder.get(), source.string(), rules);

    ASSERT_EQ(list.size(), 3u); // the source, keep, keep/deeper
    ASSERT_EQ(list[0].files.size(), 1u);
    EXPECT_EQ(list[0].files[0].name, "a.txt");
    EXPECT_EQ(list[0].files[0].size, 1u);
    const CollectedFile& large = list[list[list[0].children[0]].children[0]].files.at(0);
    EXPECT_EQ(large.name, "d.bin");
    EXPECT_EQ(large.size, 10000u);
    EXPECT_GE(large.allocated, 8192u);

    writeFile(source / "late.txt", "late");
    std::set<std::tuple<std::string, std::string, bool>> moved;
    MoveRules moving;
    moving.moved = [&](const std::string& relative, const std::string& name, bool copied) {
        moved.insert({relative, name, copied});
    };
    performMove(folder.get(), source.string(), list, {-1, destination.string()}, moving);

    EXPECT_EQ(moved, (std::set<std::tuple<std::string, std::string, bool>>{
                         {"", "a.txt", false},
                         {"keep", "c.txt", false},
                         {"keep/deeper", "d.bin", false},
                     }));
    EXPECT_EQ(readFile(destination / "keep/deeper/d.bin"), std::string(10000, 'd'));
    EXPECT_FALSE(fs::exists(destination / "skip"));
    EXPECT_FALSE(fs::exists(destination / "late.txt"));
    EXPECT_EQ(readFile(source / "skip/b.txt"), "b");
    EXPECT_EQ(readFile(source / "late.txt"), "late");
}

// A staged bundle and the installed one change places in one step, each
// whole; a missing one is said, and nothing moves.
TEST(ExchangeEntries, SwapsTwoFoldersWhole)
{
    ScopedTempDir dir;
    writeFile(dir / "Plug.vst3/Contents/old.txt", "old");
    writeFile(dir / ".staged/Contents/new.txt", "new");
    const FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const int error = exchangeEntries(folder.get(), ".staged", folder.get(), "Plug.vst3");
    if (error == EINVAL || error == ENOTSUP)
        GTEST_SKIP() << "this volume cannot exchange entries";
    ASSERT_EQ(error, 0);
    EXPECT_EQ(readFile(dir / "Plug.vst3/Contents/new.txt"), "new");
    EXPECT_EQ(readFile(dir / ".staged/Contents/old.txt"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "Plug.vst3/Contents/old.txt"));

    EXPECT_EQ(exchangeEntries(folder.get(), "missing", folder.get(), "Plug.vst3"), ENOENT);
    EXPECT_EQ(readFile(dir / "Plug.vst3/Contents/new.txt"), "new");
}

// Installed code on one volume: each file arrives as a new file of root's
// (another inode, owner and group 0, no write for group or others, same
// contents and modification time), its folders root's with mode 755, a
// link as the link it was; the sources go once the move is over.
TEST(NewFilesOfRoot, PlacesNewFilesOfRootsOnOneVolume)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    ScopedTempDir dir;
    const fs::path source = dir / "product";
    const fs::path destination = dir / "plug-ins";
    writeFile(source / "Plug.vst3/Contents/MacOS/Plug", "code");
    fs::create_symlink("MacOS/Plug", source / "Plug.vst3/Contents/Current");
    fs::create_directories(destination);
    const std::string binary = (source / "Plug.vst3/Contents/MacOS/Plug").string();
    ASSERT_EQ(chown(binary.c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(binary.c_str(), 0777), 0);
    struct stat before{};
    ASSERT_EQ(stat(binary.c_str(), &before), 0);

    MoveRules rules;
    rules.newFilesOfRoot = true;
    rules.removeEmptiedFolders = true;
    const FileDescriptor from(open(source.c_str(), O_RDONLY | O_DIRECTORY));
    moveTree(from.get(), source.string(), MoveDestination{-1, destination.string(), nullptr}, rules);

    const std::string placed = (destination / "Plug.vst3/Contents/MacOS/Plug").string();
    struct stat after{};
    ASSERT_EQ(stat(placed.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(readFile(destination / "Plug.vst3/Contents/MacOS/Plug"), "code");
    EXPECT_EQ(fs::read_symlink(destination / "Plug.vst3/Contents/Current"), "MacOS/Plug");
    struct stat folder{};
    ASSERT_EQ(stat((destination / "Plug.vst3/Contents").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_FALSE(fs::exists(source / "Plug.vst3/Contents/MacOS/Plug"));
}

namespace
{
// The process's credentials as a copy's reads must leave them.
std::tuple<uid_t, gid_t, std::vector<gid_t>> getCredentials()
{
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    return {geteuid(), getegid(), groups};
}
} // namespace

// Copies across volumes read another user's files with the caller's user's
// credentials, a batch of them under one switch: every file arrives, and
// the switch is given back on every way out: after a folder whose files
// all moved (more than one batch), after a file she may not read, and after
// a report that throws in the middle of a batch.
TEST(MoveTreeAcrossVolumes, ReadsAnotherUsersFilesAsTheCallerAndSwitchesBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to read as another user";
    char pattern[] = "/dev/shm/stowhand-test.XXXXXX";
    ScopedTempDir temp;
    struct stat shm{};
    struct stat tmp{};
    if (stat("/dev/shm", &shm) != 0 || stat(temp.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev
        || mkdtemp(pattern) == nullptr)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const fs::path source = pattern;
    constexpr uid_t kCaller = 4242;
    constexpr uid_t kOther = 4343;
    ASSERT_EQ(chmod(source.c_str(), 0755), 0);
    const auto before = getCredentials();
    struct Case
    {
        const char* name;
        int files;
        int unreadable; // index of a file only its owner may read; -1: none
        int throwAt;    // index at which the report throws; -1: never
        std::string error;
    };
    const Case cases[] = {
        {"all moved", 150, -1, -1, ""},
        {"unreadable", 100, 70, -1, "Permission denied"},
        {"report throws", 100, -1, 10, "stopped"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        const fs::path from = source / test.name;
        const fs::path to = temp / test.name;
        fs::create_directories(from);
        for (int index = 0; index < test.files; ++index)
        {
            char name[16];
            std::snprintf(name, sizeof name, "f%03d", index);
            writeFile(from / name, name);
            ASSERT_EQ(chown((from / name).c_str(), kOther, kOther), 0);
            ASSERT_EQ(chmod((from / name).c_str(), index == test.unreadable ? 0600 : 0644), 0);
        }
        FileDescriptor folder(open(from.c_str(), O_RDONLY | O_DIRECTORY));
        MoveRules rules;
        rules.caller = {kCaller, kCaller};
        int placed = 0;
        rules.placed = [&](const PlacedEntry&) {
            if (placed++ == test.throwAt)
                throw std::runtime_error("stopped");
        };
        std::string error;
        try
        {
            moveTree(folder.get(), from.string(), {-1, to.string()}, rules);
        }
        catch (const FileSystemError& failure)
        {
            error = std::strerror(failure.code().value());
        }
        catch (const std::runtime_error& failure)
        {
            error = failure.what();
        }
        EXPECT_EQ(error, test.error);
        EXPECT_EQ(getCredentials(), before);
        if (test.error.empty())
        {
            EXPECT_EQ(std::distance(fs::directory_iterator(to), fs::directory_iterator()), test.files);
            struct stat status{};
            ASSERT_EQ(stat((to / "f149").c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, kOther);
            EXPECT_EQ(readFile(to / "f149"), "f149");
        }
    }
    fs::remove_all(source);
}

// A bundle's staging: on one volume every file and link is copied (a new
// inode, the link's text), and the sources and their folders all stay, for
// the caller to remove once the copies are where they count.
TEST(KeepSources, CopiesOnOneVolumeAndLeavesEverySource)
{
    ScopedTempDir dir;
    const fs::path source = dir / "product";
    const fs::path destination = dir / "staged";
    writeFile(source / "Contents/MacOS/Plug", "code");
    fs::create_directories(source / "Contents/Resources");
    fs::create_symlink("../Info.plist", source / "Contents/Resources/Info.plist");
    fs::create_directories(destination);
    struct stat before{};
    ASSERT_EQ(stat((source / "Contents/MacOS/Plug").c_str(), &before), 0);

    MoveRules rules;
    rules.keepSources = true;
    rules.removeEmptiedFolders = true;
    const FileDescriptor from(open(source.c_str(), O_RDONLY | O_DIRECTORY));
    moveTree(from.get(), source.string(), MoveDestination{-1, destination.string(), nullptr}, rules);

    struct stat after{};
    ASSERT_EQ(stat((destination / "Contents/MacOS/Plug").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(destination / "Contents/MacOS/Plug"), "code");
    EXPECT_EQ(fs::read_symlink(destination / "Contents/Resources/Info.plist"), "../Info.plist");
    EXPECT_EQ(readFile(source / "Contents/MacOS/Plug"), "code");
    EXPECT_EQ(fs::read_symlink(source / "Contents/Resources/Info.plist"), "../Info.plist");
}
