#include "Move.h"

#include "FileDescriptor.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <tuple>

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
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(readFile(destination / "Plug.vst3/Contents/MacOS/Plug"), "code");
    EXPECT_EQ(fs::read_symlink(destination / "Plug.vst3/Contents/Current"), "MacOS/Plug");
    struct stat folder{};
    ASSERT_EQ(stat((destination / "Plug.vst3/Contents").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_FALSE(fs::exists(source / "Plug.vst3/Contents/MacOS/Plug"));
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
