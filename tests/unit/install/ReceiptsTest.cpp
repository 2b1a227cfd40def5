/*
 * Checks how receipts turn into JSON text and back, and how a store keeps them in a folder. The
 * sample from makeReceipt feeds most of the tests: it is encoded and decoded again, its text is
 * edited to see what the decoder refuses, and it is written, found, listed and removed through a
 * store. Expected strings depend on the sample's values, so a change to one of them must be
 * carried into the edited cases. The store test needs root and is one sequence, each step building
 * on the files that earlier steps left.
 */
#include "Digest.h"
#include "Json.h"
#include "ExitCodes.h"
#include "Messages.h"
#include "Receipts.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Picks values that are awkward to spell in JSON or lie near the end of a range, so that a lossy
// encoder or decoder shows up.
Receipt makeReceipt()
{
    Receipt receipt;
    // The quote, backslash, tab and line end need escaping in JSON; the two- and four-byte UTF-8
    // characters must come back unchanged.
    receipt.product = "Alpha \"Keys\"\\ \xC3\xA9\xF0\x9F\x8E\xB9\t\n";
    receipt.installationPath = "/Library/Application Support/Quillmoor/Alpha Keys";
    receipt.contentFolder = "/Users/Shared/Quillmoor/Content";
    receipt.installed = "2026-12-17T01:02:03Z";
    receipt.toolVersion = "2.4.0";
    receipt.complete = false;
    receipt.destinations = {receipt.installationPath, "/Library/Audio/Plug-Ins/VST3"};
    ReceiptEntry folder;
    folder.kind = ReceiptEntry::Kind::Folder;
    folder.path = receipt.installationPath;
    // The kind stays at its default, which is encoded as "file"; a refused case searches for that
    // spelling.
    ReceiptEntry file;
    file.path = receipt.installationPath + "/Presets/\x01odd name.nksf";
    file.copied = true;
    // 2^40 - 1, in decimal 1099511627775, does not fit 32 bits. The refused cases search for these
    // digits.
    file.size = 0xFFFFFFFFFFull;
    file.modified = -1234567890123456789;
    // One below the largest unsigned 32-bit value: a signed 32-bit owner could not hold it.
    file.owner = 4294967294u;
    file.device = 0x7FFFFFFFFFFFFFFFull;
    file.inode = 1234567;
    ReceiptEntry link;
    link.kind = ReceiptEntry::Kind::Link;
    link.path = "/Library/Audio/Plug-Ins/VST3/Alpha.vst3/binary";
    link.size = 16;
    link.modified = 1797472849686950958;
    link.target = "Contents/MacOS/\xE2\x82\xAC";
    receipt.entries = {folder, file, link};
    return receipt;
}

// A field added to ReceiptEntry has to be compared here too, or the round trip no longer notices
// its loss.
bool operator==(const ReceiptEntry& a, const ReceiptEntry& b)
{
    return a.kind == b.kind && a.path == b.path && a.copied == b.copied && a.size == b.size
           && a.modified == b.modified && a.owner == b.owner && a.target == b.target
           && a.device == b.device && a.inode == b.inode;
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

TEST(Receipts, EncodedReceiptDecodesToTheSameReceipt)
{
    const Receipt receipt = makeReceipt();
    const std::string text = encodeReceipt(receipt);
    const Receipt decoded = decodeReceipt(text);
    EXPECT_EQ(decoded.product, receipt.product);
    EXPECT_EQ(decoded.installationPath, receipt.installationPath);
    EXPECT_EQ(decoded.contentFolder, receipt.contentFolder);
    EXPECT_EQ(decoded.installed, receipt.installed);
    EXPECT_EQ(decoded.toolVersion, receipt.toolVersion);
    EXPECT_EQ(decoded.complete, receipt.complete);
    // The loop indexes both lists up to one size, so a difference here has to end the test.
    ASSERT_EQ(decoded.entries.size(), receipt.entries.size());
    for (std::size_t i = 0; i < receipt.entries.size(); ++i)
        EXPECT_TRUE(decoded.entries[i] == receipt.entries[i]) << i;
    EXPECT_EQ(decoded.destinations, receipt.destinations);
    // Encoding the decoded receipt must give the same bytes, so the text has one stable form.
    EXPECT_EQ(encodeReceipt(decoded), text);
}

TEST(Receipts, EntriesAreSpeltBelowTheirDestination)
{
    // Each entry names its destination and the path below it: a deep tree
    // does not repeat its destination on every line.
    const std::string text = encodeReceipt(makeReceipt());
    EXPECT_NE(text.find("\"destinations\":[\"/Library/Application Support/Quillmoor/Alpha Keys\","
                        "\"/Library/Audio/Plug-Ins/VST3\"]"),
              std::string::npos)
        << text;
    // The folder is destination 0 itself, so nothing remains of its path. The link lies below
    // destination 1 and keeps "Alpha.vst3/binary".
    EXPECT_NE(text.find("{\"in\":0,\"path\":\"\",\"kind\":\"folder\""), std::string::npos) << text;
    EXPECT_NE(text.find("{\"in\":1,\"path\":\"Alpha.vst3/binary\""), std::string::npos) << text;

    // An entry in none of them could not be read back: nothing is written.
    Receipt outside = makeReceipt();
    // VST3x begins with the letters of the destination VST3 but is its sibling: a match has to end
    // at a path separator.
    outside.entries[1].path = "/Library/Audio/Plug-Ins/VST3x/a";
    EXPECT_THROW(encodeReceipt(outside), FileSystemError);
}

TEST(Receipts, HostileReceiptsAreRefused)
{
    const std::string good = encodeReceipt(makeReceipt());
    // Swaps the first occurrence of a piece of the good text. A piece that is not found is
    // reported, since the unchanged text is a valid receipt and the case would then test nothing.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Each text is paired with its exact message. Entries and destinations count from 0, so "in":2
    // is one past the last of two destinations, and "entry 1" is the file. A version spelt as the
    // string "2" is refused although its message shows 2 twice. The owner 4294967296 is 2^32, the
    // first value that needs more than 32 bits. Byte 75 in the last case depends on what the
    // encoder writes before the product.
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"[]", "not a receipt: the receipt is not an object"},
        {"{\"format\":\"other\"}", "not a receipt: no \"format\": \"stowhand-receipt\""},
        {replaced("\"formatVersion\":2", "\"formatVersion\":1"),
         "not a receipt: format version 1, this tool reads 2"},
        {replaced("\"formatVersion\":2", "\"formatVersion\":\"2\""),
         "not a receipt: format version 2, this tool reads 2"},
        {replaced("\"complete\":false", "\"complete\":0"),
         "not a receipt: 'complete' is not true or false"},
        {replaced(",\"toolVersion\":\"2.4.0\"", ""), "not a receipt: the receipt lacks 'toolVersion'"},
        {replaced("\"complete\"", "\"extra\":1,\"complete\""),
         "not a receipt: the receipt has an unknown member 'extra'"},
        {replaced("\"installationPath\":\"/Library", "\"installationPath\":\"Library"),
         "not a receipt: the receipt: 'installationPath' is not a plain absolute path"},
        {replaced("\"Presets/", "\"../../../etc/"),
         "not a receipt: entry 1: 'path' is not a plain relative path"},
        {replaced("\"Presets/", "\"/etc/"),
         "not a receipt: entry 1: 'path' is not a plain relative path"},
        {replaced("Presets/", "Presets//"), "not a receipt: entry 1: 'path' is not a plain relative path"},
        {replaced("Presets/", "./"), "not a receipt: entry 1: 'path' is not a plain relative path"},
        {replaced("Presets/", "\\u0000/"), "not a receipt: entry 1: 'path' is not a string"},
        {replaced("\"in\":1,\"path\":\"Alpha", "\"in\":2,\"path\":\"Alpha"),
         "not a receipt: an entry names destination 2, the receipt has 2"},
        {replaced("\"in\":1,\"path\":\"Alpha", "\"path\":\"Alpha"),
         "not a receipt: entry 2 lacks 'in'"},
        {replaced("\"inode\":1234567", "\"inode\":-1"),
         "not a receipt: entry 1: 'inode' is not an integer in range"},
        {replaced("\"destinations\":[\"/Library/Application", "\"destinations\":[\"Library/Application"),
         "not a receipt: a destination is not a plain absolute path"},
        {replaced("\"kind\":\"file\"", "\"kind\":\"device\""),
         "not a receipt: entry 1 has an unknown kind"},
        {replaced("\"placed\":\"created\"", "\"placed\":\"renamed\""),
         "not a receipt: entry 0: 'placed' is not one of its kind's"},
        {replaced("\"size\":1099511627775", "\"size\":-1"),
         "not a receipt: entry 1: 'size' is not an integer in range"},
        {replaced("\"size\":1099511627775", "\"size\":1.5"),
         "not a receipt: entry 1: 'size' is not an integer in range"},
        {replaced("\"size\":1099511627775", "\"size\":99999999999999999999"),
         "not a receipt: entry 1: 'size' is not an integer in range"},
        {replaced("\"owner\":4294967294", "\"owner\":4294967296"),
         "not a receipt: entry 1: 'owner' is not an integer in range"},
        {replaced(",\"target\":\"Contents/MacOS/\xE2\x82\xAC\"", ""),
         "not a receipt: entry 2 lacks 'target'"},
        {replaced("\"product\":\"Alpha", "\"product\":\"Alpha\",\"product\":\"x"),
         "invalid JSON at byte 75: member 'product' given twice"},
    };
    for (const auto& c : cases)
    {
        // Malformed JSON and well-formed text that is no receipt both arrive as JsonError; an
        // exception of another type is not caught here and fails the test.
        try
        {
            decodeReceipt(c.text);
            // Records the failure without leaving the function, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        }
        catch (const JsonError& error)
        {
            EXPECT_EQ(error.what(), c.error) << c.text;
        }
    }
}

TEST(Receipts, FileNameIsTheProductNamesDigest)
{
    // A well-known SHA-256 test value pins the function down, as the next check uses it for its
    // own expectation.
    EXPECT_EQ(computeSha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Used directly as a file name, this product would lead out of the folder; its digest is hex
    // digits alone.
    EXPECT_EQ(getReceiptFileName("../x"),
              computeSha256Hex("../x") + ".json");
}

TEST(Receipts, StoreWritesAtomicallyAndTrustsOnlyRootsFolders)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the store trusts only root's folders";
    // The umask takes bits away from the mode of a new folder, so the 0755 expected below needs a
    // known one.
    umask(022);
    ScopedTempDir temp;
    const std::string folder = (temp / "Stowhand/Receipts").string();
    const ReceiptStore store(ReceiptStore::Missing::Create, folder);
    struct stat status{};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    // The mask 07777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    Receipt receipt = makeReceipt();
    store.write(receipt);
    // Drops the link, leaving two of three entries, so that the count shows which of the two
    // writes is found.
    receipt.entries.pop_back();
    store.write(receipt); // replaces
    EXPECT_EQ(store.find(receipt.product)->entries.size(), 2u);
    EXPECT_FALSE(store.find("Gamma").has_value());
    EXPECT_EQ(readText(folder + "/" + getReceiptFileName(receipt.product)), encodeReceipt(receipt));
    std::vector<FileSystemError> unreadable;
    EXPECT_EQ(store.readAll(unreadable).size(), 1u);
    EXPECT_TRUE(unreadable.empty());

    // A receipt stored under another product's name is not that product's.
    rename((folder + "/" + getReceiptFileName(receipt.product)).c_str(),
           (folder + "/" + getReceiptFileName("Beta")).c_str());
    // The file name now fits Beta while the content still names the first product, and find must
    // compare the two.
    try
    {
        store.find("Beta");
        ADD_FAILURE() << "a receipt named for another product was read";
    }
    catch (const FileSystemError& error)
    {
        EXPECT_EQ(getExitCodeFor(error), kExitUntrustedReceipt);
        EXPECT_EQ(wordFileSystemError(error), "untrusted receipt '" + folder + "/"
                                                 + getReceiptFileName("Beta")
                                                 + "': it is named for another product");
    }
    // Listing every receipt reads the others and reports that one.
    Receipt other = makeReceipt();
    other.product = "Gamma";
    store.write(other);
    // The readable receipt is returned and the other one's error is added to the list, so one bad
    // file does not hide the rest.
    const auto all = store.readAll(unreadable);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].product, "Gamma");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(wordFileSystemError(unreadable[0]), "untrusted receipt '" + folder + "/"
                                                      + getReceiptFileName("Beta")
                                                      + "': it is named for another product");
    // Removing goes by the file name: Beta's file disappears although its content names another
    // product.
    store.remove("Beta");
    store.remove("Gamma");
    // The list still holds Beta's error from the call above.
    unreadable.clear();
    EXPECT_TRUE(store.readAll(unreadable).empty());
    EXPECT_TRUE(unreadable.empty());

    // Adds the group's write bit to 0755. An existing folder is checked when the store is
    // constructed, with Accept too.
    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
    try
    {
        const ReceiptStore writable(ReceiptStore::Missing::Accept, folder);
        ADD_FAILURE() << "a folder others may write was trusted";
    }
    catch (const FileSystemError& error)
    {
        EXPECT_EQ(wordFileSystemError(error),
                  "untrusted receipt folder '" + folder + "': others may write it");
    }
    // With Accept, a folder that does not exist is no error and reads as a store without receipts.
    const ReceiptStore missing(ReceiptStore::Missing::Accept, (temp / "none/Receipts").string());
    EXPECT_TRUE(missing.readAll(unreadable).empty());
}
