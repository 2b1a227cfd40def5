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
