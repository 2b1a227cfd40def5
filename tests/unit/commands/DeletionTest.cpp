/*
 * Exercises deletion on a real temporary folder: which paths the whitelist lets through, what is
 * then removed, and what is printed for the rest. The fixture builds small trees of files, folders
 * and links below its root, runs the deletion with both output streams captured, and the tests
 * compare the captured text and look at what is left on disk. Refused items are reported and
 * passed over, while a file system error is thrown and ends the run. The last test goes through
 * the command line step instead of calling the deletion directly.
 */
#include "Deletion.h"
#include "RunContext.h"

#include "ArgumentList.h"
#include "StringUtils.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// A temporary folder whose own path holds no whitelisted word, so that only
// the names below it decide.
std::unique_ptr<ScopedTempDir> makePlainTempDir()
{
    // Repeats until the folder's path lacks "vst" in any letter case. With it in the path, the
    // word rule would whitelist the items below, and the expected refusals would not happen.
    for (;;)
    {
        auto dir = std::make_unique<ScopedTempDir>();
        if (!stringContainsIgnoreCase(dir->path().string(), "vst"))
            return dir;
    }
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// folder and empty captured texts.
class Deletion : public ::testing::Test
{
protected:
    // The argument must be relative: with an absolute right side, operator/ drops root and the
    // helpers would work outside the temporary folder.
    fs::path at(const std::string& relative) const { return root / relative; }
    // Joining does not normalise, so "..", "." and trailing separators reach the tested code as
    // written.
    std::string text(const std::string& relative) const { return at(relative).string(); }

    void makeDir(const std::string& relative) const { fs::create_directories(at(relative)); }
    void makeFile(const std::string& relative) const { writeFile(at(relative), "x"); }
    void makeLink(const std::string& relative, const fs::path& target) const
    {
        // The target is stored as given and need not exist, which is how the broken links are
        // made. A relative target counts from the link's own folder: "target" in linkblob/s.blob
        // means linkblob/target. Parent folders are not created, so they have to be there first.
        fs::create_symlink(target, at(relative));
    }

    // Runs deleteFilesAndFolders and keeps what it wrote.
    int runDelete(const std::vector<std::string>& items)
    {
        // GoogleTest allows one running capture per stream, so both must be ended on each way out,
        // or the next capture would abort the program.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int code = -1;
        try
        {
            code = deleteFilesAndFolders(items, RunContext());
        }
        catch (...)
        {
            // The texts are stored before rethrowing, so a test that expects an exception can
            // still check what was printed up to then.
            output = testing::internal::GetCapturedStdout();
            errors = testing::internal::GetCapturedStderr();
            throw;
        }
        output = testing::internal::GetCapturedStdout();
        errors = testing::internal::GetCapturedStderr();
        return code;
    }

    std::unique_ptr<ScopedTempDir> dir = makePlainTempDir();
    // Initialised from dir, so it must stay declared after it. Links in the temporary folder's own
    // path are resolved here, which keeps the expected messages in line with paths that the tested
    // code resolves.
    const fs::path root = fs::canonical(dir->path());
    std::string output;
    std::string errors;
};

bool isPresent(const fs::path& path)
{
    // symlink_status looks at the link itself, so a broken link counts as present; fs::exists
    // would follow it and answer no.
    return fs::symlink_status(path).type() != fs::file_type::not_found;
}
} // namespace

TEST_F(Deletion, WhitelistRulesInOrder)
{
    makeDir("Foo.component/Contents");
    makeFile("Foo.component/Contents/Info.plist");
    makeFile("notes.txt");
    makeFile("MyVstTool");
    makeDir("empty");
    makeDir("sound/sub");
    makeFile("sound/Sound.BLOB");
    makeFile("sound/readme.txt");
    // The .blob file lies one level too deep: the rule looks only directly inside the folder, so
    // "nested" is refused.
    makeFile("nested/sub/a.blob");
    // A leading dot starts a name, not an extension, so std::filesystem gives ".blob" an empty
    // extension. "..blob", made further down, does have the extension .blob, and its folder
    // passes.
    makeFile("dotblob/.blob");
    makeFile("hidden/.hidden");
    makeDir("folderblob/x.blob");
    makeFile("linkblob/target");
    // The link leads to a regular file and therefore counts as one; the broken link in brokenblob
    // does not.
    makeLink("linkblob/s.blob", "target");
    makeDir("brokenblob");
    makeLink("brokenblob/s.blob", "missing");
    makeLink("linkToEmpty", "empty");
    makeLink("linkToFile", "notes.txt");
    makeLink("brokenLink", "missing");
    makeFile("doubleDot/..blob");

    // The numbered groups follow the order of the rules, and an earlier rule that applies settles
    // the matter. "VST/.." holds a whitelisted word but ends in "..", which is tested before the
    // words, so it is refused. "Foo.component/" misses the suffix rule, holds no word, and its
    // folder has content but no .blob file, so it is refused too.
    const struct
    {
        std::string path;
        bool whitelisted;
    } cases[] = {
        // 1: suffix, on the text alone (nothing needs to exist).
        {text("Foo.component"), true},
        {text("absent.VST3"), true},
        {text("x.vst"), true},
        {text("x.AaxPlugin"), true},
        {text("a.Blob"), true},
        // A trailing separator hides the suffix: judged as a folder with content.
        {text("Foo.component") + "/", false},
        // 2: words anywhere, any case.
        {text("MyVstTool"), true},
        {text("plain/VST3/x"), true},
        {text("QUILLMOOR stuff"), true},
        {text("com.Native-Instruments.x"), true},
        {text("ni resources"), true},
        {text("native instruments/x"), true},
        // The dot test comes first.
        {text("x.vst3/."), false},
        {text("VST/.."), false},
        {text("empty/."), false},
        {"/", false},
        // 3: not a folder.
        {text("notes.txt"), false},
        {text("missing"), false},
        {text("linkToFile"), false},
        {text("brokenLink"), false},
        // 4: a regular file with extension .blob directly inside.
        {text("sound"), true},
        {text("nested"), false},
        {text("dotblob"), false},
        {text("hidden"), false},
        {text("folderblob"), false},
        {text("linkblob"), true},
        {text("brokenblob"), false},
        {text("doubleDot"), true},
        // 5: an empty folder, also through a link or a trailing separator.
        {text("empty"), true},
        {text("empty") + "/", true},
        {text("linkToEmpty"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPathWhitelistedForDeletion(c.path).whitelisted, c.whitelisted) << c.path;
}

TEST_F(Deletion, RemovesWhitelistedItemsAndReportsTheOthers)
{
    makeFile("Old.vst3/Contents/x");
    makeDir("sound/sub/deeper");
    makeFile("sound/sub/deeper/f");
    makeFile("sound/Sound.BLOB");
    makeFile("notes.txt");
    makeFile("Bundle.component/Contents/x");
    makeFile("nested/sub/a.blob");
    makeFile("dotblob/.blob");
    makeDir("empty");
    makeLink("brokenLink", "missing");

    // Covers each outcome: removed, refused with a message, and passed over silently. The empty
    // strings, the missing path and the broken link belong to the last group.
    const std::vector<std::string> items = {
        text("Old.vst3"),           text("notes.txt"), "", text("missing"), text("sound"),
        text("Bundle.component") + "/", text("nested"), text("dotblob"), text("brokenLink"),
        text("empty"),              "",
    };
    // Refusals do not change the result code.
    EXPECT_EQ(runDelete(items), 0);
    // The count is the number of items received, 11, including the two empty strings and the
    // missing path.
    EXPECT_EQ(output, "deleteFilesAndFolders 11\n");
    EXPECT_EQ(errors, "SKIPPED: Path not whitelisted for deletion: " + text("notes.txt") + "\n"
                          + "SKIPPED: Path not whitelisted for deletion: " + text("Bundle.component")
                          + "/\n" + "SKIPPED: Path not whitelisted for deletion: " + text("nested")
                          + "\n" + "SKIPPED: Path not whitelisted for deletion: " + text("dotblob")
                          + "\n");
    EXPECT_FALSE(isPresent(at("Old.vst3")));
    // The .blob file directly inside whitelists the whole folder, so sub/deeper/f goes with it.
    EXPECT_FALSE(isPresent(at("sound")));
    EXPECT_FALSE(isPresent(at("empty")));
    EXPECT_TRUE(isPresent(at("notes.txt")));
    EXPECT_TRUE(isPresent(at("Bundle.component/Contents/x")));
    EXPECT_TRUE(isPresent(at("nested/sub/a.blob")));
    EXPECT_TRUE(isPresent(at("dotblob/.blob")));
    EXPECT_TRUE(isPresent(at("brokenLink")));
}

TEST_F(Deletion, LinksAreRemovedAsLinksAndNeverFollowedInsideATree)
{
    makeFile("outside/keep.txt");
    makeDir("emptyTarget");
    makeFile("Old.vst3/Contents/x");
    // A removal that followed this link would empty "outside", so keep.txt serves as the witness
    // below.
    makeLink("Old.vst3/Contents/toOutside", root / "outside");
    makeLink("Old.vst3/toOutsideFile", root / "outside/keep.txt");
    // Whitelisted by the link's own name, while linkToEmpty passes because its target is an empty
    // folder. In both cases just the link is removed.
    makeLink("Tool.vst3", root / "outside");
    makeLink("linkToEmpty", root / "emptyTarget");

    EXPECT_EQ(runDelete({text("Old.vst3"), text("Tool.vst3"), text("linkToEmpty")}), 0);
    EXPECT_EQ(errors, "");
    EXPECT_FALSE(isPresent(at("Old.vst3")));
    EXPECT_FALSE(isPresent(at("Tool.vst3")));
    EXPECT_FALSE(isPresent(at("linkToEmpty")));
    EXPECT_TRUE(isPresent(at("outside/keep.txt")));
    EXPECT_TRUE(fs::is_directory(at("emptyTarget")));
}

TEST_F(Deletion, JudgesThePathThatTheItemReallyNames)
{
    makeFile("VST3/Plug.vst3/Contents/x");
    makeFile("plain/inner/file.txt");
    makeDir("empty");
    makeLink("VST-link", root / "plain");

    // The text of each item contains "VST", so a judgement on the raw text would find a
    // whitelisted word. The folder part is resolved first: "VST3/Plug.vst3/../../plain" goes up
    // two levels and becomes "plain", which holds a subfolder, no word and no .blob file.
    const std::vector<std::string> items = {
        // Two levels up from a plug-in folder: judged as "plain" itself.
        text("VST3/Plug.vst3/../../plain"),
        // A last component ".." is never whitelisted.
        text("VST3/Plug.vst3/.."),
        // Through a link named with a whitelisted word: judged as plain/inner.
        text("VST-link/inner"),
        // The ".." folds away the "VST3" of the text: judged as the empty folder.
        text("VST3/../empty"),
    };
    EXPECT_EQ(runDelete(items), 0);
    // Messages quote the item as it was passed in, not the resolved path.
    EXPECT_EQ(errors, "SKIPPED: Path not whitelisted for deletion: " + items[0] + "\n"
                          + "SKIPPED: Path not whitelisted for deletion: " + items[1] + "\n"
                          + "SKIPPED: Path not whitelisted for deletion: " + items[2] + "\n");
    EXPECT_TRUE(isPresent(at("plain/inner/file.txt")));
    EXPECT_TRUE(isPresent(at("VST3/Plug.vst3/Contents/x")));
    EXPECT_FALSE(isPresent(at("empty")));
}

TEST_F(Deletion, NamesWithShellCharactersAreJustBytes)
{
    // Three outcomes for one awkward name: the bare name is an empty folder, ".vst3" passes by
    // suffix, and ".txt" is refused. In the message only the line break and the 0xFF byte are
    // escaped; quotes, dollar sign and backquotes appear as they are.
    const std::string strange = "a b \"q\" 'r' $HOME `id`;x\n\xff";
    makeDir(strange);
    makeFile(strange + ".txt");
    makeFile(strange + ".vst3");
    const std::vector<std::string> items = {text(strange), text(strange + ".txt"),
                                            text(strange + ".vst3")};
    EXPECT_EQ(runDelete(items), 0);
    // The name's line break and its byte that is not UTF-8 are escaped: no
    // line of its own.
    EXPECT_EQ(errors, "SKIPPED: Path not whitelisted for deletion: "
                          + text("a b \"q\" 'r' $HOME `id`;x\\n\\udcff.txt") + "\n");
    EXPECT_FALSE(isPresent(at(strange)));
    EXPECT_FALSE(isPresent(at(strange + ".vst3")));
    EXPECT_TRUE(isPresent(at(strange + ".txt")));
}

TEST_F(Deletion, AFileSystemErrorEndsTheCommandBeforeLaterItems)
{
    // Testing whether the entry "loop" is a regular file fails.
    makeFile("looping/readme.txt");
    // The link points to itself, so resolving it cannot end and the system reports an error. That
    // differs from a broken link, which merely counts as missing.
    makeLink("looping/loop", "loop");
    makeDir("later");
    try
    {
        runDelete({text("looping"), text("later")});
        FAIL() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        // The message names the entry that failed, not the item that was passed in.
        EXPECT_EQ(std::string(error.what()),
                  "failed to examine '" + text("looping/loop") + "': Too many levels of symbolic links");
    }
    EXPECT_EQ(output, "deleteFilesAndFolders 2\n");
    EXPECT_TRUE(isPresent(at("looping/readme.txt")));
    // "later" is an empty folder and would have been removed had the loop gone on.
    EXPECT_TRUE(isPresent(at("later")));
}

TEST_F(Deletion, PathsTooLongEndTheCommand)
{
    makeDir("later");
    // Common file systems limit one name to 255 bytes. The resulting error must end the run and
    // not pass for a missing path, which would be skipped without a word.
    const std::string tooLong = text(std::string(5000, 'a'));
    try
    {
        runDelete({tooLong, text("later")});
        FAIL() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(std::string(error.what()), "failed to examine '" + tooLong + "': File name too long");
    }
    EXPECT_TRUE(isPresent(at("later")));
}

TEST_F(Deletion, AHundredThousandItems)
{
    std::vector<std::string> items;
    items.reserve(100000);
    // Even numbers become empty folders, which get removed; odd ones become files, which are
    // refused.
    for (int index = 0; index < 200; ++index)
    {
        const std::string name = "f" + std::to_string(index);
        if (index % 2 == 0)
            makeDir(name);
        else
            makeFile(name);
        items.push_back(text(name));
    }
    // Fills up with empty strings and repeats of the first 200 items: at size 200 the remainder by
    // 3 is 2, so items[0] is repeated, and at size 201 it is 0, so an empty string is added.
    while (items.size() < 100000)
        items.push_back(items.size() % 3 == 0 ? std::string() : items[items.size() % 200]);

    EXPECT_EQ(runDelete(items), 0);
    EXPECT_EQ(output, "deleteFilesAndFolders 100000\n");
    for (int index = 0; index < 200; ++index)
        EXPECT_EQ(isPresent(at("f" + std::to_string(index))), index % 2 == 1) << index;
    // Every mention of a file is reported; each folder went at its first mention.
    std::size_t expectedLines = 0;
    // Counted after the run, when the folders are gone and the refused files are still there.
    // Repeated mentions of a removed folder are missing paths by then and print nothing.
    for (const auto& item : items)
        if (!item.empty() && fs::is_regular_file(item))
            ++expectedLines;
    std::size_t lines = 0;
    for (const char c : errors)
        lines += c == '\n';
    EXPECT_EQ(lines, expectedLines);
}

TEST_F(Deletion, CommandStepWritesItsLinesAndStoresTheCode)
{
    makeDir("empty");
    makeFile("notes.txt");
    // Splits into three items: the folder, an empty string and the file. The trailing separator
    // adds none, hence the count of 3 below.
    const std::string value = text("empty") + "||" + text("notes.txt") + "|";
    const char* arguments[] = {"stowhand", "--delete", value.c_str()};
    const ArgumentList list(3, arguments);
    // Starts at a value other than 0 so that the stored result code shows.
    int runResultCode = 7;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunContext context;
    runDeleteCommand(list, runResultCode, context);
    output = testing::internal::GetCapturedStdout();
    errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runResultCode, 0);
    EXPECT_EQ(output, "--delete\ndeleteFilesAndFolders 3\nDeleting files finished with code 0\n");
    EXPECT_EQ(errors, "SKIPPED: Path not whitelisted for deletion: " + text("notes.txt") + "\n");
    EXPECT_FALSE(isPresent(at("empty")));
}
