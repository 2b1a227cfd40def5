/*
 * Checks getPListValue and getXmlValue against small files in a temporary folder, looking at both
 * the returned value and the text printed to standard output. A failed lookup returns "" from the
 * first and "unknown" from the second, and both can also be genuine values, so the printed message
 * is what tells a miss from a hit. The tests go from the content of the file to the kind of path,
 * and end with files that cannot be opened and paths whose state cannot be determined. Two helpers
 * wrap a lookup in an output capture for the tests that expect no exception.
 */
#include "SimpleXMLParser.h"

#include "TestUtil.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{
// "Last" has no element after it, which makes it a key without a value, and the spaces around
// 1.4.2 show that values are trimmed.
const std::string kWorkedPlist =
    "<plist version=\"1.0\"><dict><key>Version</key><string> 1.4.2 </string>"
    "<key>Enabled</key><true/><key>Last</key></dict></plist>";

// The parser takes the declaration itself as the root, named "?xml", so the lookup has to get past
// it to reach the "plist" element.
const std::string kDeclaredPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"plist.dtd\">\n"
    "<!-- written by hand -->\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>Version</key>\n\t<string>3.2</string>\n</dict>\n</plist>\n";

// Keeps the result and the printed text of one lookup together, so that a found but empty value
// can be told from a missing one.
struct Lookup
{
    std::string value;
    std::string output;
};

Lookup lookUpKey(const std::filesystem::path& path, const std::string& key)
{
    testing::internal::CaptureStdout();
    // The lookup has to finish before the capture is collected. An exception here would leave the
    // capture open, and googletest allows one capture of standard output at a time, so calls
    // expected to throw do not go through this helper.
    auto value = getPListValue(path, key);
    return {value, testing::internal::GetCapturedStdout()};
}

Lookup lookUpElement(const std::filesystem::path& path, const std::vector<std::string>& names)
{
    testing::internal::CaptureStdout();
    auto value = getXmlValue(path, names);
    return {value, testing::internal::GetCapturedStdout()};
}
} // namespace

TEST(GetPListValue, ReadsTheTopDictionary)
{
    const struct
    {
        // A reference is enough, because the strings it is bound to live at namespace scope and
        // outlast the table.
        const std::string& content;
        const char* key;
        const char* value;
        bool found;
    } cases[] = {
        // The worked example.
        {kWorkedPlist, "Version", "1.4.2", true},
        {kWorkedPlist, "Enabled", "", true},
        {kWorkedPlist, "Last", "", false},
        {kWorkedPlist, "Build", "", false},
        {kWorkedPlist, "version", "", false},
    };
    ScopedTempDir folder;
    const auto path = folder / "a.plist";
    for (const auto& example : cases)
    {
        writeFile(path, example.content);
        const auto result = lookUpKey(path, example.key);
        EXPECT_EQ(result.value, example.value) << "key: " << example.key;
        // The condition covers the whole concatenation: a hit must print nothing, and a miss
        // exactly one line with the key and the path.
        EXPECT_EQ(result.output, example.found ? "" : "Could not find key " + std::string(example.key)
                                                          + " in " + path.string() + "\n")
            << "key: " << example.key;
    }
}

// Expected values follow from the parser's rule that an element ends at the first end tag of its
// name. With "Outer" holding a nested dictionary, the top one closes at the inner end tag. The
// nested start tag is then left unclosed and becomes an empty child, so "Outer" is found with "",
// "Inner" and its value become children of the top dictionary, and "After" lies outside it.
TEST(GetPListValue, FollowsTheParsersReading)
{
    const struct
    {
        const char* content;
        // Compared with the trimmed text of the key element: "Name" matches the key written with
        // spaces around it, " Name" does not, and an empty key matches one made of whitespace
        // only.
        const char* key;
        const char* value;
        // True with an empty value when an element follows the key but has no text of its own,
        // such as an array or a string without its end tag.
        bool found;
    } cases[] = {
        {"<plist><dict><key>A</key><array><string>x</string></array><key>B</key>\n"
         "<integer> 7 </integer></dict></plist>",
         "A", "", true},
        {"<plist><dict><key>A</key><array><string>x</string></array><key>B</key>\n"
         "<integer> 7 </integer></dict></plist>",
         "B", "7", true},
        {"<plist><dict><key>K</key><string>first</string><key>K</key><string>second</string></dict></plist>",
         "K", "first", true},
        // Every child is considered, so a "key" in a value's place is a key too.
        {"<plist><dict><key>K</key><key>V</key><string>v</string></dict></plist>", "V", "v", true},
        {"<plist><dict><key> Name </key><string>n</string></dict></plist>", "Name", "n", true},
        {"<plist><dict><key> Name </key><string>n</string></dict></plist>", " Name", "", false},
        {"<plist><dict><key> \t </key><string>e</string></dict></plist>", "", "e", true},
        {"<plist><dict><key>K</key><string>v</string></dict></plist>", "", "", false},
        // A nested dictionary ends the top one at its own end tag.
        {"<plist><dict><key>Outer</key><dict><key>Inner</key><string>i</string></dict>"
         "<key>After</key><string>a</string></dict></plist>",
         "Inner", "i", true},
        {"<plist><dict><key>Outer</key><dict><key>Inner</key><string>i</string></dict>"
         "<key>After</key><string>a</string></dict></plist>",
         "Outer", "", true},
        {"<plist><dict><key>Outer</key><dict><key>Inner</key><string>i</string></dict>"
         "<key>After</key><string>a</string></dict></plist>",
         "After", "", false},
        {"<list><dict><key>K</key><string>v</string></dict></list>", "K", "", false},
        {"<plist><array/><dict></dict><dict><key>K</key><string>v</string></dict></plist>", "K", "", false},
        {"<plist><Dict><key>K</key><string>v</string></Dict></plist>", "K", "", false},
        {"", "K", "", false},
        {"<plist><dict><key>K</key><string>unfinished</dict></plist>", "K", "", true},
        // A property list after an XML declaration: the dictionary of its
        // "plist" element is read.
        {kDeclaredPlist.c_str(), "Version", "3.2", true},
        {"<?xml version=\"1.0\"?><list><dict><key>K</key><string>v</string></dict></list>", "K", "", false},
        {"<?xml version=\"1.0\"?><plist><list/></plist>", "K", "", false},
        {"<?xml version=\"1.0\"?>", "K", "", false},
        // A root named "?xml" with a dictionary of its own is read as it is.
        {"<?xml version=\"1.0\"?><dict><key>K</key><string>own</string></dict></?xml>"
         "<plist><dict><key>K</key><string>later</string></dict></plist>",
         "K", "own", true},
        // Only the declaration is passed over this way, not a leading comment.
        {"<!-- c --><plist><dict><key>K</key><string>v</string></dict></plist>", "K", "", false},
    };
    ScopedTempDir folder;
    const auto path = folder / "b.plist";
    for (const auto& example : cases)
    {
        writeFile(path, example.content);
        const auto result = lookUpKey(path, example.key);
        EXPECT_EQ(result.value, example.value) << example.content << " / " << example.key;
        EXPECT_EQ(result.output, example.found ? "" : "Could not find key " + std::string(example.key)
                                                          + " in " + path.string() + "\n")
            << example.content << " / " << example.key;
    }
}

// Names are matched from the children of the root downwards, so {"plist", "dict"} fails on a file
// whose root is "plist", and an empty path gives the root's own text. At each level the first
// child of that name is taken. A self-closing element keeps its slash, hence "true/" is found and
// "true" is not.
TEST(GetXmlValue, WalksThePathBelowTheRoot)
{
    const struct
    {
        std::string content;
        std::vector<std::string> names;
        const char* value;
        // Needed for the element whose text really is "unknown": its value equals the fallback,
        // and only the absence of a message shows that it was found.
        bool found;
    } cases[] = {
        {kWorkedPlist, {"dict", "key"}, "Version", true},
        {kWorkedPlist, {"plist", "dict"}, "unknown", false},
        {kWorkedPlist, {"dict"}, "", true},
        {kWorkedPlist, {}, "", true},
        {kWorkedPlist, {"dict", "true/"}, "", true},
        {kWorkedPlist, {"dict", "true"}, "unknown", false},
        {kWorkedPlist, {"dict", ""}, "unknown", false},
        {kWorkedPlist, {"dict", "key", "x"}, "unknown", false},
        {"<a> top </a>", {}, "top", true},
        {"<r><a><a>inner</a></a></r>", {"a", "a"}, "", true},
        {"<r><s>unknown</s></r>", {"s"}, "unknown", true},
        {"<r><s>1</s><s>2</s></r>", {"s"}, "1", true},
        {"", {}, "", true},
        {"", {"r"}, "unknown", false},
    };
    ScopedTempDir folder;
    const auto path = folder / "c.xml";
    for (const auto& example : cases)
    {
        writeFile(path, example.content);
        const auto result = lookUpElement(path, example.names);
        EXPECT_EQ(result.value, example.value) << example.content;
        EXPECT_EQ(result.output, example.found ? "" : "Could not find xmlElementPath in " + path.string() + "\n")
            << example.content;
    }
}

TEST(XmlValueLookups, ReportWhatIsNotARegularFile)
{
    ScopedTempDir folder;
    writeFile(folder / "real.plist", kWorkedPlist);
    // The target is relative to the link's own folder, so the link resolves whatever the current
    // directory is.
    std::filesystem::create_symlink("real.plist", folder / "link.plist");
    std::filesystem::create_directory(folder / "folder.plist");
    // Opening a pipe for reading blocks until a writer appears, so this test would hang if a
    // lookup opened the path before checking that it is a regular file.
    ASSERT_EQ(mkfifo((folder / "pipe.plist").c_str(), 0600), 0);

    EXPECT_EQ(lookUpKey(folder / "link.plist", "Version").value, "1.4.2");
    EXPECT_EQ(lookUpElement(folder / "link.plist", {"dict", "key"}).value, "Version");

    // The last name goes through a regular file as if it were a folder; that counts as not found
    // and raises nothing.
    for (const char* name : {"missing.plist", "folder.plist", "pipe.plist", "real.plist/inside"})
    {
        const auto path = folder / name;
        const auto key = lookUpKey(path, "Version");
        EXPECT_EQ(key.value, "");
        EXPECT_EQ(key.output, "Could not find key Version in " + path.string() + "\n");
        const auto element = lookUpElement(path, {"dict", "key"});
        EXPECT_EQ(element.value, "unknown");
        EXPECT_EQ(element.output, "Could not find xmlElementPath in " + path.string() + "\n");
    }

    // The path is written as given, not made absolute.
    const auto current = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back before the temporary
    // folder goes away. The check in between is an EXPECT, which lets the restoring line run even
    // when it fails.
    std::filesystem::current_path(folder.path());
    EXPECT_EQ(lookUpKey("missing.plist", "K").output, "Could not find key K in missing.plist\n");
    std::filesystem::current_path(current);
}

// A file that exists but cannot be opened gives the same fallback values as a miss, but without
// the message.
TEST(XmlValueLookups, ReturnTheFallbackSilentlyWhenTheFileCannotBeOpened)
{
    ScopedTempDir folder;
    const auto path = folder / "a.plist";
    writeFile(path, kWorkedPlist);

    // No descriptor left to open it with.
    testing::internal::CaptureStdout();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor, so every number below it is in use. With 0 to 4 open
    // it returns 5, and a limit of 5 then leaves no number for a new file.
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    // Only the soft limit is lowered, which lets the process raise it again without privileges.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Called directly, since the capture is already running; it was started before the limit was
    // lowered because it needs a descriptor of its own.
    const auto key = getPListValue(path, "Version");
    const auto element = getXmlValue(path, {"dict", "key"});
    // Must come before the capture is read, which opens a file again.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(key, "");
    EXPECT_EQ(element, "unknown");
}

TEST(XmlValueLookups, RaiseWhenThePathsStateIsUnknown)
{
    ScopedTempDir folder;
    // The link points to itself, so resolving it fails with too many levels of links. That is an
    // error rather than an answer that the path is missing, and the lookups pass it on as an
    // exception.
    std::filesystem::create_symlink("loop", folder / "loop");
    EXPECT_THROW(getPListValue(folder / "loop", "K"), std::filesystem::filesystem_error);
    // The same holds when the loop is only a folder on the way to the file, unlike a path that
    // leads through a regular file.
    EXPECT_THROW(getXmlValue(folder / "loop" / "x", {"a"}), std::filesystem::filesystem_error);
}
