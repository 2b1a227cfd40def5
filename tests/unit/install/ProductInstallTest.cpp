/*
 * Runs the install steps on real trees in temporary folders and compares the whole result, or the
 * exact error text, with literals. listTree flattens a tree into a sorted set, so directory order
 * plays no part, and getErrorMessage turns a thrown error into a string to compare. moveFiles
 * drives the bare move, which leaves the source's folders standing; moveHelper is called directly
 * where creating the base folder or removing the source is also expected. The fixture puts the
 * source on a second file system, so that moves have to copy, and skips its tests where there is
 * none.
 */
#include "ProductInstall.h"
#include "ProductLayout.h"

#include "ActualUser.h"

#include "ArgumentList.h"
#include "Move.h"
#include "Resolve.h"
#include "Walker.h"
#include "Messages.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
ArgumentList parse(std::vector<const char*> arguments)
{
    // The program's name takes index 0, as in argv, so parse({}) still hands over one argument and
    // the options start at index 1.
    arguments.insert(arguments.begin(), "stowhand");
    return ArgumentList(static_cast<int>(arguments.size()), arguments.data());
}

// Everything below |root|: "d name", "f name=content" or "l name -> target".
std::set<std::string> listTree(const fs::path& root)
{
    std::set<std::string> lines;
    // The iterator below would throw on a missing root. Returning the empty set makes a missing
    // folder and an empty one look alike, so tests that must tell them apart also ask fs::exists.
    if (!fs::exists(root))
        return lines;
    for (const auto& entry : fs::recursive_directory_iterator(root))
    {
        const std::string name = entry.path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be listed as "d". The iterator does not descend into linked folders by
        // default, so their contents are not listed twice.
        if (entry.is_symlink())
            lines.insert("l " + name + " -> " + fs::read_symlink(entry.path()).string());
        else if (entry.is_directory())
            lines.insert("d " + name);
        else
            lines.insert("f " + name + "=" + readFile(entry.path()));
    }
    return lines;
}

// The message of the runtime error that |action| throws, or "" when none.
std::string getErrorMessage(const std::function<void()>& action)
{
    // Other exception types pass through and fail the test, so an unexpected kind of error is not
    // mistaken for a message.
    try
    {
        action();
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return {};
}

// The files of the folder |source| (when it is one) to |destination|, as
// the command's steps move them, with the command's messages.
void moveFiles(const fs::path& source, const fs::path& destination, const std::string& extension)
{
    runWordingErrors([&] {
        const Resolved folder = resolvePath(source.string(), kResolveNoFolderIsMissing);
        MoveRules rules;
        rules.extension = extension;
        // A missing source gives a folder that is not open, and the call then ends without
        // touching the destination. The object folder owns the descriptor lent by get(), so it
        // must live until moveTree returns.
        if (folder.folder.isOpen())
            moveTree(folder.folder.get(), source.string(), {-1, destination.string()}, rules);
    });
}
} // namespace

TEST(Destinations, ComeFromTheOptionsAndFixedFolders)
{
    const auto none = parse({});
    EXPECT_EQ(getVSTInstallationPath(none), "/Library/Audio/Plug-Ins/VST/Quillmoor");
    // The option is given here and the fixed folder still comes back: --vstPath has no influence
    // on this result.
    EXPECT_EQ(getVSTInstallationPath(parse({"--vstPath", "/x"})),
              "/Library/Audio/Plug-Ins/VST/Quillmoor");
    EXPECT_EQ(getBlobInstallationPath(none), "");
    EXPECT_EQ(getBlobInstallationPath(parse({"--blobPath", "/Content/Blobs/"})), "/Content/Blobs/");
    // An option with no value after it reads as the text "true", so a bare --blobPath yields that
    // word as the path.
    EXPECT_EQ(getBlobInstallationPath(parse({"--blobPath"})), "true");

    // The default list stands in only when the option is absent. A bare option gives "true" here
    // too, not the default.
    const std::pair<std::vector<const char*>, std::string> formats[] = {
        {{}, "vst2_vst3_au_aax"},
        {{"--pluginFormats", "vst3_au"}, "vst3_au"},
        {{"--pluginFormats", ""}, ""},
        {{"--pluginFormats"}, "true"},
    };
    for (const auto& [arguments, expected] : formats)
        EXPECT_EQ(getPluginFormats(parse(arguments)), expected);

    EXPECT_EQ(getNksDbPath("Quillmoor", "Alpha Keys"),
              "/Users/Shared/NI Resources/dist_database/Quillmoor/Alpha Keys");
    EXPECT_EQ(getNksDbPath("Quillmoor", ""), "/Users/Shared/NI Resources/dist_database/Quillmoor/");
    EXPECT_EQ(getNksImagePath("Quillmoor", "Alpha Keys"),
              "/Users/Shared/NI Resources/image/Quillmoor/Alpha Keys");
    EXPECT_EQ(getNksServiceCenterPath(),
              "/Library/Application Support/Native Instruments/Service Center");
}

TEST(CreateDirectory, CreatesParentsAndReportsFailuresInTheFixedMessage)
{
    ScopedTempDir temp;
    EXPECT_TRUE(createDirectory((temp / "a/b/c").string()).isOpen());
    EXPECT_TRUE(fs::is_directory(temp / "a/b/c"));
    EXPECT_TRUE(createDirectory((temp / "a/b/c").string()).isOpen()); // already there: no failure

    writeFile(temp / "file", "x");
    const std::string file = (temp / "file").string();
    EXPECT_EQ(getErrorMessage([&] { createDirectory(file); }),
              "failed to create directory '" + file + "': File exists");
    // The message names the whole path asked for, although the obstacle is its parent: "file" is a
    // regular file, so nothing can be made below it and the system reports ENOTDIR. In the case
    // before, the last part itself exists as a file, which gives EEXIST.
    EXPECT_EQ(getErrorMessage([&] { createDirectory(file + "/sub"); }),
              "failed to create directory '" + file + "/sub': Not a directory");
    EXPECT_EQ(getErrorMessage([&] { createDirectory(""); }),
              "failed to create directory '': No such file or directory");
    EXPECT_EQ(readFile(temp / "file"), "x");
}

TEST(CreateDirectory, GetDirectoryAndCreateTestsOnlyExistence)
{
    ScopedTempDir temp;
    const std::string folder = (temp / "new/folder").string();
    EXPECT_TRUE(getDirectoryAndCreate(folder).isOpen());
    EXPECT_TRUE(fs::is_directory(folder));

    writeFile(temp / "file", "x");
    // Where createDirectory throws for a path taken by a file, this function returns a descriptor
    // that is not open. Callers have to test isOpen(), since no exception tells them.
    EXPECT_FALSE(getDirectoryAndCreate((temp / "file").string()).isOpen());
    EXPECT_EQ(readFile(temp / "file"), "x");
}

TEST(MoveFiles, MovesFilesAndLinksToTheirRelativePlacesAndMerges)
{
    ScopedTempDir temp;
    const auto source = temp / "source";
    const auto destination = temp / "destination";
    writeFile(source / "X.vst3/Contents/Info.plist", "info");
    writeFile(source / "X.vst3/Contents/MacOS/X", "binary");
    writeFile(source / "top.txt", "new top");
    fs::create_directories(source / "empty/deeper");
    // One link each to a file, a folder and nothing. A move that followed links would carry X.vst3
    // over twice and fail on the broken one.
    fs::create_symlink("X.vst3/Contents/MacOS/X", source / "file-link");
    fs::create_symlink("X.vst3", source / "folder-link");
    fs::create_symlink("missing", source / "broken-link");
    // top.txt exists on both sides to show that the source's file replaces it; kept.txt exists
    // only here to show that the move merges and does not clear the destination.
    writeFile(destination / "top.txt", "old top");
    writeFile(destination / "kept.txt", "kept");

    moveFiles(source, destination, "");

    // "empty" and "empty/deeper" are absent: a folder is created at the destination only when
    // something is placed in or below it.
    EXPECT_EQ(listTree(destination), (std::set<std::string>{
                                         "d X.vst3",
                                         "d X.vst3/Contents",
                                         "d X.vst3/Contents/MacOS",
                                         "f X.vst3/Contents/Info.plist=info",
                                         "f X.vst3/Contents/MacOS/X=binary",
                                         "f kept.txt=kept",
                                         "f top.txt=new top",
                                         "l broken-link -> missing",
                                         "l file-link -> X.vst3/Contents/MacOS/X",
                                         "l folder-link -> X.vst3",
                                     }));
    // Folders stay behind; every link went as a link, whatever it leads to.
    EXPECT_EQ(listTree(source), (std::set<std::string>{
                                    "d X.vst3",
                                    "d X.vst3/Contents",
                                    "d X.vst3/Contents/MacOS",
                                    "d empty",
                                    "d empty/deeper",
                                }));
}

TEST(MoveFiles, FiltersByTheExactExtension)
{
    ScopedTempDir temp;
    const auto source = temp / "source";
    // Each file holds its own relative name, so the listings show at once if contents were
    // swapped. The near misses cover another case, a further suffix, a name that is nothing but
    // the extension, and the word without its dot; sub/d.plist shows that the filter also applies
    // below the top.
    for (const char* name : {"a.plist", "b.PLIST", "c.plist.bak", ".plist", "sub/d.plist", "plist"})
        writeFile(source / name, name);

    // A source given with a trailing separator walks the same way.
    moveFiles(source.string() + "/", temp / "destination", ".plist");

    EXPECT_EQ(listTree(temp / "destination"),
              (std::set<std::string>{"f a.plist=a.plist", "d sub", "f sub/d.plist=sub/d.plist"}));
    EXPECT_EQ(listTree(source),
              (std::set<std::string>{"f b.PLIST=b.PLIST", "f c.plist.bak=c.plist.bak",
                                     "f .plist=.plist", "d sub", "f plist=plist"}));
}

TEST(MoveFiles, DoesNothingWithoutASourceOrFiles)
{
    ScopedTempDir temp;
    moveFiles(temp / "missing", temp / "destination", "");
    EXPECT_FALSE(fs::exists(temp / "destination"));

    // Folders without files are not enough to create the destination, even when the source itself
    // exists.
    fs::create_directories(temp / "source/a/b");
    moveFiles(temp / "source", temp / "destination", "");
    EXPECT_FALSE(fs::exists(temp / "destination"));
}

TEST(MoveFiles, RefusesATargetThatIsAFolderAndKeepsTheSource)
{
    ScopedTempDir temp;
    writeFile(temp / "source/a.txt", "a");
    writeFile(temp / "source/b.txt", "b");
    // The name b.txt is taken by a folder, which a file cannot replace. The folder "inside" shows
    // below that its contents survive the refusal.
    fs::create_directories(temp / "destination/b.txt/inside");

    const std::string message =
        getErrorMessage([&] { moveFiles(temp / "source", temp / "destination", ""); });

    EXPECT_EQ(message, "failed to copy file '" + (temp / "source/b.txt").string() + "' to '"
                           + (temp / "destination/b.txt").string() + "': Is a directory");
    EXPECT_EQ(readFile(temp / "source/b.txt"), "b");
    // No temporary file is left behind.
    const auto destination = listTree(temp / "destination");
    // Directory order is not fixed. If a.txt is visited before b.txt it has already moved when the
    // refusal comes, otherwise it has not, so both trees are right.
    EXPECT_TRUE(destination == (std::set<std::string>{"d b.txt", "d b.txt/inside", "f a.txt=a"})
                || destination == (std::set<std::string>{"d b.txt", "d b.txt/inside"}));
}

TEST(MoveFiles, ReportsAFolderThatCannotBeCreated)
{
    ScopedTempDir temp;
    writeFile(temp / "source/sub/a.txt", "a");
    writeFile(temp / "destination", "a file");
    const std::string message =
        getErrorMessage([&] { moveFiles(temp / "source", temp / "destination", ""); });
    // The source's top holds no file, so the first thing needed is destination/sub. Making it
    // fails because "destination" is a regular file, and the message names the subfolder, not the
    // file in the way.
    EXPECT_EQ(message, "failed to create directory '" + (temp / "destination/sub").string()
                           + "': Not a directory");
    EXPECT_EQ(readFile(temp / "source/sub/a.txt"), "a");
}

// Across volumes the rename fails and the file is copied; /dev/shm is a
// separate file system on most Linux machines.
class MoveFilesAcrossVolumes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/dev/shm/stowhand-test.XXXXXX";
        struct stat shm{};
        struct stat tmp{};
        // Different device numbers prove that a rename between the two must fail. mkdtemp stands
        // last so that the earlier conditions can skip the test before any folder is made.
        if (stat("/dev/shm", &shm) != 0 || stat(temp.path().c_str(), &tmp) != 0
            || shm.st_dev == tmp.st_dev || mkdtemp(pattern) == nullptr)
            GTEST_SKIP() << "no second file system at /dev/shm";
        source = pattern;
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp. The path is still empty then, because it is
        // set only once the folder exists.
        if (!source.empty())
            fs::remove_all(source);
    }

    ScopedTempDir temp;
    fs::path source;
};

TEST_F(MoveFilesAcrossVolumes, CopiesFilesAndRecreatesLinks)
{
    // The size is 3,145,728 + 17 = 3,145,745 bytes, an odd number, so a copy made in even-sized
    // blocks has to handle a short last one.
    const std::string big(3 * 1024 * 1024 + 17, 'b');
    writeFile(source / "Bundle/Contents/big.blob", big);
    writeFile(source / "Bundle/Contents/MacOS/tool", "#!/bin/sh\n");
    // An explicit chmod is not reduced by the umask, so the mode expected at the destination is
    // exactly 0751.
    chmod((source / "Bundle/Contents/MacOS/tool").c_str(), 0751);
    // A file with no bytes must still replace the longer one at the destination; a copy that left
    // old bytes would show "replaced".
    writeFile(source / "empty.txt", "");
    fs::create_symlink("Contents/MacOS/tool", source / "Bundle/current");
    writeFile(temp / "destination/empty.txt", "replaced");

    moveFiles(source, temp / "destination", "");

    EXPECT_EQ(listTree(temp / "destination"),
              (std::set<std::string>{"d Bundle", "d Bundle/Contents", "d Bundle/Contents/MacOS",
                                     "f Bundle/Contents/big.blob=" + big,
                                     "f Bundle/Contents/MacOS/tool=#!/bin/sh\n",
                                     "l Bundle/current -> Contents/MacOS/tool", "f empty.txt="}));
    struct stat status{};
    ASSERT_EQ(stat((temp / "destination/Bundle/Contents/MacOS/tool").c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permissions with
    // the setuid, setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0751u);
    EXPECT_EQ(listTree(source),
              (std::set<std::string>{"d Bundle", "d Bundle/Contents", "d Bundle/Contents/MacOS"}));
}

TEST_F(MoveFilesAcrossVolumes, FailedCopyLeavesNoPartialFile)
{
    writeFile(source / "a.txt", "a");
    fs::create_directories(temp / "destination/a.txt");

    const std::string message = getErrorMessage([&] { moveFiles(source, temp / "destination", ""); });

    EXPECT_EQ(message, "failed to copy file '" + (source / "a.txt").string() + "' to '"
                           + (temp / "destination/a.txt").string() + "': Is a directory");
    EXPECT_EQ(readFile(source / "a.txt"), "a");
    // The listing holds just the blocking folder, so neither a partial nor a temporary copy
    // remains beside it.
    EXPECT_EQ(listTree(temp / "destination"), (std::set<std::string>{"d a.txt"}));
}

// Copies wait for a sync before their sources go, the emptied folders
// after them: deeper than the levels a move keeps open, and with a batch
// synced at the bottom, each level's files and folder still go, from the
// folder they were in.
TEST_F(MoveFilesAcrossVolumes, DeepTreeGoesWholeAfterItsCopiesAreDurable)
{
    // The path grows by one folder a round: level 0 gives Deep/L0 with 0.txt, level 19 the bottom
    // folder with 19.txt. Each of these files holds its folder's path, so one placed at the wrong
    // level differs in content too. With the 2100 files at the bottom, expected ends up with 21
    // folders and 2120 files.
    std::string relative = "Deep";
    std::set<std::string> expected{"d Deep"};
    for (int level = 0; level < 20; ++level)
    {
        // Names of its own at each level: a file removed from the wrong
        // folder would not be found there.
        const std::string name = std::to_string(level) + ".txt";
        relative += "/L" + std::to_string(level);
        writeFile(source / relative / name, relative);
        expected.insert("d " + relative);
        expected.insert("f " + relative + "/" + name + "=" + relative);
    }
    // Enough files at the bottom that a batch is synced there, while the
    // levels at the top are closed.
    for (int file = 0; file < 2100; ++file)
    {
        writeFile(source / relative / ("n" + std::to_string(file)), "n");
        expected.insert("f " + relative + "/n" + std::to_string(file) + "=n");
    }
    const FileDescriptor folder(open(source.c_str(), O_RDONLY | O_DIRECTORY));

    moveHelper(folder.get(), source.string(), "", (temp / "Installed").string(), "");

    EXPECT_EQ(listTree(temp / "Installed"), expected);
    // Without a filter moveHelper removes the emptied folders as well, which moveFiles does not.
    EXPECT_FALSE(fs::exists(source / "Deep"));
}

TEST(MoveHelper, CreatesTheBaseAndRemovesTheSourceOnlyWithoutFilter)
{
    ScopedTempDir temp;
    const std::string product = (temp / "product").string();
    fs::create_directories(product);
    const FileDescriptor folder(open(product.c_str(), O_RDONLY | O_DIRECTORY));

    // The product has no VST3 folder at this point, yet the destination's base is created and the
    // call does not throw.
    moveHelper(folder.get(), product, "VST3", (temp / "VST3").string(), "");
    EXPECT_TRUE(fs::is_directory(temp / "VST3"));

    writeFile(temp / "product/AU/A.component/Contents/Info.plist", "au");
    fs::create_directories(temp / "product/AU/Empty");
    // The descriptor was opened before AU was written, which is fine: it refers to the folder
    // itself, not to a snapshot of its entries. The trailing separator on the path must make no
    // difference.
    moveHelper(folder.get(), product + "/", "AU", (temp / "Components").string(), "");
    // The source goes whole, including AU/Empty, which is not recreated under Components.
    EXPECT_FALSE(fs::exists(temp / "product/AU"));
    EXPECT_EQ(listTree(temp / "Components"),
              (std::set<std::string>{"d A.component", "d A.component/Contents",
                                     "f A.component/Contents/Info.plist=au"}));

    writeFile(temp / "product/Samples/a.blob", "blob");
    writeFile(temp / "product/Samples/readme.txt", "readme");
    moveHelper(folder.get(), product, "", (temp / "Content").string(), ".blob");
    EXPECT_EQ(listTree(temp / "Content"),
              (std::set<std::string>{"d Samples", "f Samples/a.blob=blob"}));
    // With a filter the source has to stay, because files that did not match, such as readme.txt,
    // are still in it.
    EXPECT_EQ(listTree(temp / "product"),
              (std::set<std::string>{"d Samples", "f Samples/readme.txt=readme"}));
}

TEST(ActualUser, ComesFromSudoUserFirst)
{
    const char* old = std::getenv("SUDO_USER");
    // getenv returns a pointer into the environment, which setenv may invalidate, so the value is
    // copied before it is changed.
    const std::string saved = old ? old : "";
    setenv("SUDO_USER", "alice smith ", 1);
    // Spaces within and after the name come back as they were set; nothing is trimmed or split.
    EXPECT_EQ(getActualUser(), "alice smith ");
    // An unset variable differs from an empty one, so it is removed again instead of being set to
    // "".
    if (old)
        setenv("SUDO_USER", saved.c_str(), 1);
    else
        unsetenv("SUDO_USER");
}

// A move that stops early ends the step with the move's message, and
// nothing of the source is removed afterwards.
TEST(MoveHelper, AMoveThatStopsEarlyRemovesNothing)
{
    ScopedTempDir temp;
    const std::string product = (temp / "product").string();
    writeFile(temp / "product/VST3/A.vst3/Contents/Info.plist", "a");
    writeFile(temp / "product/VST3/B.vst3/Contents/Info.plist", "b");
    const FileDescriptor folder(open(product.c_str(), O_RDONLY | O_DIRECTORY));

    // EMFILE supplies the "Too many open files" expected in the message. The fault is set just
    // before the call so that building the tree is not affected.
    injectWalkFault(3, EMFILE);
    const std::string message = getErrorMessage(
        [&] { moveHelper(folder.get(), product, "VST3", (temp / "VST3").string(), ""); });
    // getErrorMessage has caught the error, so control reaches this reset and later walks in the
    // same process run without the fault.
    injectWalkFault(0, 0);

    // rfind with position 0 is a test for a prefix. The rest of the path is left open because
    // directory order decides whether A.vst3 or B.vst3 is reached first.
    EXPECT_EQ(message.rfind("failed to move the files of '" + product + "/VST3/", 0), 0u) << message;
    EXPECT_NE(message.find("': Too many open files"), std::string::npos) << message;
    EXPECT_EQ(listTree(temp / "product/VST3"),
              (std::set<std::string>{"d A.vst3", "d A.vst3/Contents", "f A.vst3/Contents/Info.plist=a",
                                     "d B.vst3", "d B.vst3/Contents", "f B.vst3/Contents/Info.plist=b"}));
    // This accepts a base folder that is empty as well as one that was not created, since listTree
    // gives the empty set for both.
    EXPECT_EQ(listTree(temp / "VST3"), std::set<std::string>{});
}
