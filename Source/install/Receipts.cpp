/*
 * Keeps one JSON receipt for each product, listing what an install placed, and reads it back
 * strictly. ReceiptRecorder writes the head when the first entry arrives, streams entries in
 * batches into a temporary file and, in finish(), adds the tail and lets ReceiptStore put the file
 * in place. ReceiptStore checks owner and mode of its folders and files before using them, and
 * decodeReceipt() refuses whatever departs from the format. Writer and reader share a layout
 * beyond the JSON itself: the head on the first line and one entry a line, which readFolders()
 * needs to read a long receipt piece by piece.
 */
#include "Receipts.h"

#include "Digest.h"
#include "Escape.h"
#include "Json.h"
#include "Error.h"
#include "Names.h"
#include "Resolve.h"
#include "Walker.h"
#include "StringUtils.h"
#include "Version.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace
{
// A receipt of a few million entries fits; a larger file is no receipt.
constexpr off_t kMaxReceiptSize = off_t{1} << 30;
constexpr const char* kReceiptExtension = ".json";
// A SHA-256 digest has 32 bytes, written as two hex digits each; see getReceiptFileName().
constexpr std::size_t kReceiptNameDigits = 64;
// The receipt file is opened without following a link or waiting on a FIFO.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// openTrusted() refuses a receipt that group or others may write, so a wider mode here would make
// the tool's own receipts unreadable to it.
constexpr mode_t kReceiptMode = 0644;

// The members of a receipt and of its entries, in the order written.
constexpr const char* kReceiptMembers[] = {"format",       "formatVersion", "product",
                                           "installationPath", "contentFolder", "toolVersion",
                                           "destinations", "entries",      "installed",
                                           "complete"};
// Each kind has its own exact list, shared by all entries of that kind: links add "target",
// folders have neither size nor time. A member added in writeReceiptEntry() must be added here
// too, or decodeEntry() refuses the tool's own receipts.
constexpr const char* kFileMembers[] = {"in",    "path",  "kind", "placed",  "device",
                                        "inode", "owner", "size", "modified"};
constexpr const char* kLinkMembers[] = {"in",    "path",  "kind", "placed",   "device",
                                        "inode", "owner", "size", "modified", "target"};
constexpr const char* kFolderMembers[] = {"in", "path", "kind", "placed", "device", "inode", "owner"};

// Indexed with the value of ReceiptEntry::Kind, so the order must follow that enum; decodeEntry()
// compares with the same words.
constexpr const char* kKindNames[] = {"file", "link", "folder"};

// The one way out for malformed content. readFile() turns the JsonError into a FileSystemError
// with the path, while decodeFolderLine() takes it as "no entry".
[[noreturn]] void refuse(const std::string& what)
{
    throw JsonError("not a receipt: " + what);
}

// The members of |object| must be exactly |names| (any order).
template <std::size_t N>
void expectMembers(const JsonValue& object, const char* const (&names)[N], const std::string& what)
{
    // Checked both ways, nothing unknown and nothing lacking. Once this has passed, the getters
    // below may dereference find() for those names without a check of their own.
    if (object.type != JsonValue::Type::Object)
        refuse(what + " is not an object");
    for (const auto& member : object.members)
        if (std::none_of(std::begin(names), std::end(names),
                         [&](const char* name) { return member.first == name; }))
            refuse(what + " has an unknown member '" + escapeName(member.first) + "'");
    for (const char* name : names)
        if (object.find(name) == nullptr)
            refuse(what + " lacks '" + name + "'");
}

// The member must exist, which expectMembers() or an earlier find() has settled. A NUL is refused
// because system calls would take a path only up to it. The result refers into |object| and lives
// no longer than that.
const std::string& getString(const JsonValue& object, const char* name, const std::string& what)
{
    const JsonValue& value = *object.find(name);
    if (value.type != JsonValue::Type::String || value.text.find('\0') != std::string::npos)
        refuse(what + ": '" + name + "' is not a string");
    return value.text;
}

// Both bounds are inclusive. Callers pass the range of the field they fill, so that their casts
// afterwards cannot change the value.
std::int64_t getInteger(const JsonValue& object, const char* name, const std::string& what,
                        std::int64_t minimum, std::int64_t maximum)
{
    const auto number = object.find(name)->asInteger();
    if (!number || *number < minimum || *number > maximum)
        refuse(what + ": '" + name + "' is not an integer in range");
    return *number;
}

const std::string& getPath(const JsonValue& object, const char* name, const std::string& what)
{
    const std::string& path = getString(object, name, what);
    if (!isPlainAbsolutePath(path))
        refuse(what + ": '" + name + "' is not a plain absolute path");
    return path;
}

// An entry as the file spells it: |destination| indexes the receipt's
// destinations, |path| is relative to it (empty: the destination itself).
struct SpelledEntry
{
    // Kept apart from the entry because the index can be resolved only when the destinations have
    // been read, and in the file they may come after the entries.
    std::size_t destination = 0;
    ReceiptEntry entry;
};

SpelledEntry decodeEntry(const JsonValue& value, std::size_t index)
{
    const std::string what = "entry " + std::to_string(index);
    // The kind is looked at first since it selects the list of members that the rest is checked
    // against.
    if (value.type != JsonValue::Type::Object || value.find("kind") == nullptr)
        refuse(what + " has no kind");
    const std::string& kind = getString(value, "kind", what);
    SpelledEntry spelled;
    ReceiptEntry& entry = spelled.entry;
    if (kind == "file")
        expectMembers(value, kFileMembers, what);
    else if (kind == "link")
    {
        expectMembers(value, kLinkMembers, what);
        entry.kind = ReceiptEntry::Kind::Link;
        entry.target = getString(value, "target", what);
    }
    else if (kind == "folder")
    {
        expectMembers(value, kFolderMembers, what);
        entry.kind = ReceiptEntry::Kind::Folder;
    }
    else
        refuse(what + " has an unknown kind");
    // Only bounded roughly here; whether the receipt has such a destination is checked in
    // placeEntry().
    spelled.destination = static_cast<std::size_t>(getInteger(value, "in", what, 0, INT32_MAX));
    entry.path = getString(value, "path", what);
    // An empty path stands for the destination itself, which can only be a folder; a file or link
    // with an empty path is refused.
    if (!isPlainRelativePath(entry.path, entry.kind == ReceiptEntry::Kind::Folder))
        refuse(what + ": 'path' is not a plain relative path");
    const std::string& placed = getString(value, "placed", what);
    // Folders are always "created"; files and links are "renamed" or "copied". A folder marked
    // "copied" is thus refused, and |copied| stays false for folders.
    if (entry.kind == ReceiptEntry::Kind::Folder ? placed != "created"
                                                 : placed != "renamed" && placed != "copied")
        refuse(what + ": 'placed' is not one of its kind's");
    entry.copied = placed == "copied";
    entry.device = static_cast<std::uint64_t>(getInteger(value, "device", what, 0, INT64_MAX));
    entry.inode = static_cast<std::uint64_t>(getInteger(value, "inode", what, 0, INT64_MAX));
    entry.owner = static_cast<std::uint32_t>(getInteger(value, "owner", what, 0, UINT32_MAX));
    if (entry.kind != ReceiptEntry::Kind::Folder)
    {
        entry.size = static_cast<std::uint64_t>(getInteger(value, "size", what, 0, INT64_MAX));
        // The only number that may be negative: a modification time before 1970 counts backwards
        // in nanoseconds.
        entry.modified = getInteger(value, "modified", what, INT64_MIN, INT64_MAX);
    }
    return spelled;
}

// |spelled| with its whole path, below |destinations|.
ReceiptEntry placeEntry(SpelledEntry spelled, const std::vector<std::string>& destinations)
{
    // With two destinations the indexes 0 and 1 are good and 2 is refused. Without this check the
    // next line would read past the vector.
    if (spelled.destination >= destinations.size())
        refuse("an entry names destination " + std::to_string(spelled.destination)
               + ", the receipt has " + std::to_string(destinations.size()));
    const std::string& folder = destinations[spelled.destination];
    spelled.entry.path =
        spelled.entry.path.empty() ? folder : appendPath(folder, spelled.entry.path);
    return std::move(spelled.entry);
}

// The destinations member: plain absolute paths.
std::vector<std::string> decodeDestinations(const JsonValue& value)
{
    if (value.type != JsonValue::Type::Array)
        refuse("'destinations' is not an array");
    std::vector<std::string> destinations;
    for (const JsonValue& item : value.items)
    {
        // The text is not passed through getString(), but isPlainAbsolutePath() refuses a NUL as
        // well.
        if (item.type != JsonValue::Type::String || !isPlainAbsolutePath(item.text))
            refuse("a destination is not a plain absolute path");
        destinations.push_back(item.text);
    }
    return destinations;
}

// Refuses a folder of the store that someone other than root could change.
void checkStoreFolder(int fd, const std::string& path)
{
    // Asks the open descriptor, not the path, so the answer holds for the folder that is used
    // afterwards. |path| serves only the message.
    struct stat status{};
    if (fstat(fd, &status) != 0)
        throwFileSystemError(Operation::TrustRecordFolder, path, errno);
    if (!S_ISDIR(status.st_mode))
        throwFileSystemError(Operation::TrustRecordFolder, path, Condition::NotAFolder);
    if (status.st_uid != 0)
        throwFileSystemError(Operation::TrustRecordFolder, path, Condition::NotRootsOwn);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throwFileSystemError(Operation::TrustRecordFolder, path, Condition::OthersMayWrite);
}

// |error| of resolving the receipt folder |path|, as the store's error.
[[noreturn]] void throwUnusableFolder(const std::string& path, const FileSystemError& error)
{
    // The code of the cause is kept as the code of the new error, so a caller can still tell the
    // reason, and the cause itself travels along for the message.
    throw FileSystemError(Operation::OpenRecordFolder, path, error.code(), {},
                          std::make_shared<FileSystemError>(error));
}

bool isReceiptFileName(const std::string& name)
{
    // The name must have 64 + 5 = 69 characters, and the first one that is no lowercase hex digit
    // must be the dot at index 64. Other files in the folder, such as temporary ones, are passed
    // over by this test.
    return name.size() == kReceiptNameDigits + std::char_traits<char>::length(kReceiptExtension)
           && stringEndsWith(name, kReceiptExtension)
           && name.find_first_not_of("0123456789abcdef") == kReceiptNameDigits;
}

// The members known when an install starts, then "entries" opened.
void writeReceiptHead(JsonWriter& writer, const Receipt& receipt)
{
    // No line break is written up to the opened "entries" array, and "destinations" comes before
    // it: decodeHeadLine() relies on both. The line ends with the break before the first entry, or
    // before the tail when there is none.
    writer.beginObject();
    writer.key("format");
    writer.string(kReceiptFormatName);
    writer.key("formatVersion");
    writer.integer(kReceiptFormatVersion);
    writer.key("product");
    writer.string(receipt.product);
    writer.key("installationPath");
    writer.string(receipt.installationPath);
    writer.key("contentFolder");
    writer.string(receipt.contentFolder);
    writer.key("toolVersion");
    writer.string(receipt.toolVersion);
    writer.key("destinations");
    writer.beginArray();
    for (const std::string& destination : receipt.destinations)
        writer.string(destination);
    writer.endArray();
    writer.key("entries");
    writer.beginArray();
}

// Where |path| lies: the index of the longest of |destinations| that holds
// it (or is it) and the path below that one; nothing when none does.
std::optional<std::pair<std::size_t, std::string>>
locateEntry(const std::vector<std::string>& destinations, const std::string& path)
{
    std::optional<std::pair<std::size_t, std::string>> found;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < destinations.size(); ++i)
    {
        const std::string& folder = destinations[i];
        // With destinations "/Lib" and "/Lib/NKS", the path "/Lib/NKS/a.xml" first matches index 0
        // and then the longer index 1, giving 1 and "a.xml". A path shorter than the folder never
        // compares equal.
        if (folder.size() < longest || path.compare(0, folder.size(), folder) != 0)
            continue;
        if (path.size() == folder.size())
            found.emplace(i, std::string());
        else if (path[folder.size()] == '/')
            found.emplace(i, path.substr(folder.size() + 1));
        else
            continue;
        longest = folder.size();
    }
    // The reader would refuse such a path: "/Lib//x" leaves "/x", which is not plain, so it is not
    // located at all.
    if (found && !isPlainRelativePath(found->second, true))
        return std::nullopt;
    return found;
}

// One entry, on a line of its own: in destination |in| at |relative|.
void writeReceiptEntry(JsonWriter& writer, const ReceiptEntry& entry, std::size_t in,
                       const std::string& relative)
{
    // One entry on each line lets decodeFolderLine() parse a line alone, without the rest of the
    // receipt.
    writer.breakLine();
    writer.beginObject();
    writer.key("in");
    writer.integer(static_cast<std::int64_t>(in));
    writer.key("path");
    writer.string(relative);
    writer.key("kind");
    // The compact spelling of this member is what decodeFolderLine() searches for as text; another
    // layout would make it miss the folders.
    writer.string(kKindNames[static_cast<int>(entry.kind)]);
    writer.key("placed");
    writer.string(entry.kind == ReceiptEntry::Kind::Folder ? "created"
                  : entry.copied                           ? "copied"
                                                           : "renamed");
    writer.key("device");
    writer.integer(static_cast<std::int64_t>(entry.device));
    writer.key("inode");
    writer.integer(static_cast<std::int64_t>(entry.inode));
    writer.key("owner");
    writer.integer(entry.owner);
    if (entry.kind != ReceiptEntry::Kind::Folder)
    {
        writer.key("size");
        writer.integer(static_cast<std::int64_t>(entry.size));
        writer.key("modified");
        writer.integer(entry.modified);
    }
    if (entry.kind == ReceiptEntry::Kind::Link)
    {
        writer.key("target");
        writer.string(entry.target);
    }
    writer.endObject();
}

// "entries" closed, then the members known only at the end.
void writeReceiptTail(JsonWriter& writer, const Receipt& receipt)
{
    // The break keeps the closing bracket off the last entry's line, which would otherwise no
    // longer parse by itself.
    writer.breakLine();
    writer.endArray();
    writer.key("installed");
    writer.string(receipt.installed);
    writer.key("complete");
    writer.boolean(receipt.complete);
    writer.endObject();
}

// The destinations on the first line of a receipt as the writer lays it
// out (its members up to "entries"); nothing when they cannot be read.
std::optional<std::vector<std::string>> decodeHeadLine(const std::string& line)
{
    try
    {
        // The line is an unfinished document, as its "entries" array is still open. The reader
        // takes one member after another, so it can stop before that point.
        JsonReader reader(line);
        reader.beginObject();
        std::string name;
        while (reader.nextMember(name) && name != "entries")
        {
            // Read even when it is not wanted, since the value has to be consumed before the next
            // member can be asked for.
            JsonValue value = reader.readValue();
            if (name == "destinations")
                return decodeDestinations(value);
        }
    }
    catch (const JsonError&)
    {
    }
    return std::nullopt;
}

// The folder entry on one line of a receipt as the writer lays it out, or
// nothing: the line of any other entry, or one that does not parse.
std::optional<ReceiptEntry> decodeFolderLine(std::string line,
                                             const std::vector<std::string>& destinations)
{
    constexpr const char* kFolderKind = "\"kind\":\"folder\"";
    // A cheap test of the text spares parsing the lines of files and links. A file name cannot
    // imitate it: quotes inside a JSON string are escaped.
    if (line.find(kFolderKind) == std::string::npos)
        return std::nullopt;
    // The comma separating array items stands at the end of the line and is not part of the
    // object.
    while (!line.empty() && (line.back() == ',' || line.back() == '\r'))
        line.pop_back();
    try
    {
        // The index 0 appears only in messages, and these are dropped with the JsonError below.
        return placeEntry(decodeEntry(parseJson(line), 0), destinations);
    }
    catch (const JsonError&)
    {
        return std::nullopt;
    }
}
} // namespace

bool isPlainAbsolutePath(const std::string& path)
{
    // At least one component is required, so "/" alone is refused, and so is a path ending in a
    // separator.
    return path.size() >= 2 && path[0] == '/' && isPlainRelativePath(path.substr(1), false);
}

bool isPlainRelativePath(const std::string& path, bool mayBeEmpty)
{
    if (path.empty())
        return mayBeEmpty;
    if (path.find('\0') != std::string::npos || path.front() == '/' || path.back() == '/')
        return false;
    // Steps from component to component; the last one ends at the size of the path, which moves
    // |start| beyond it and ends the loop.
    for (std::size_t start = 0; start <= path.size();)
    {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::size_t length = end - start;
        // Compares with as many characters of ".." as the component has, covering "." and ".." at
        // once. For "a/../b" the second component is refused; ".a" and "..b" pass. A length of 0
        // is a doubled separator.
        if (length == 0 || (length <= 2 && path.compare(start, length, "..", 0, length) == 0))
            return false;
        start = end + 1;
    }
    return true;
}

std::string encodeReceipt(const Receipt& receipt)
{
    JsonWriter writer;
    // Only a guess at the final size, to avoid repeated growth of the text; a wrong guess costs
    // time or memory, not correctness.
    std::size_t estimate = 512;
    for (const std::string& destination : receipt.destinations)
        estimate += destination.size() + 4;
    for (const ReceiptEntry& entry : receipt.entries)
        estimate += entry.path.size() + entry.target.size() + 160;
    writer.reserve(estimate);
    writeReceiptHead(writer, receipt);
    for (const ReceiptEntry& entry : receipt.entries)
    {
        // An entry outside every destination cannot be spelled in the format and is an error here,
        // whereas ReceiptRecorder::append() leaves it out.
        const auto where = locateEntry(receipt.destinations, entry.path);
        if (!where)
            throwFileSystemError(Operation::CreateReceipt, entry.path, Condition::UnplainPaths);
        writeReceiptEntry(writer, entry, where->first, where->second);
    }
    writeReceiptTail(writer, receipt);
    std::string text = writer.release();
    text += '\n';
    return text;
}

Receipt decodeReceipt(const std::string& text)
{
    // The receipt's own members are read as one small object; the entries,
    // which may be many, one at a time, so that no tree of them is built.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] != '{')
        refuse("the receipt is not an object");
    JsonReader reader(text);
    JsonValue document;
    document.type = JsonValue::Type::Object;
    Receipt receipt;
    // Runs parallel to receipt.entries: item i is the destination index of entry i until the last
    // loop joins them.
    std::vector<std::size_t> entryDestinations; // read before the destinations may be
    reader.beginObject();
    std::string name;
    while (reader.nextMember(name))
    {
        // A repeated member would leave it open which of the two values counts, so the text is
        // refused.
        if (document.find(name) != nullptr)
            reader.fail("member '" + name + "' given twice");
        if (name != "entries")
        {
            JsonValue value = reader.readValue();
            document.members.emplace_back(name, std::move(value));
            continue;
        }
        // An empty array stands in for the entries, so that a second "entries" is noticed above
        // and expectMembers() finds the member.
        JsonValue marker;
        marker.type = JsonValue::Type::Array;
        document.members.emplace_back(name, std::move(marker));
        reader.beginArray();
        for (std::size_t index = 0; reader.nextItem(); ++index)
        {
            SpelledEntry spelled = decodeEntry(reader.readValue(), index);
            entryDestinations.push_back(spelled.destination);
            receipt.entries.push_back(std::move(spelled.entry));
        }
    }
    reader.finish();

    const JsonValue* format = document.find("format");
    // Format and version are judged before the list of members, so that a receipt of another
    // format version is reported as that and not as having an unknown member.
    if (format == nullptr || format->type != JsonValue::Type::String
        || format->text != kReceiptFormatName)
        refuse("no \"format\": \"" + std::string(kReceiptFormatName) + "\"");
    const JsonValue* version = document.find("formatVersion");
    if (version == nullptr || version->asInteger() != kReceiptFormatVersion)
        refuse("format version " + (version != nullptr ? version->text : std::string("missing"))
               + ", this tool reads " + std::to_string(kReceiptFormatVersion));
    expectMembers(document, kReceiptMembers, "the receipt");
    const std::string what = "the receipt";
    receipt.product = getString(document, "product", what);
    if (receipt.product.empty())
        refuse("the product name is empty");
    receipt.installationPath = getPath(document, "installationPath", what);
    receipt.contentFolder = getString(document, "contentFolder", what);
    if (!receipt.contentFolder.empty() && !isPlainAbsolutePath(receipt.contentFolder))
        refuse("'contentFolder' is not a plain absolute path");
    receipt.installed = getString(document, "installed", what);
    receipt.toolVersion = getString(document, "toolVersion", what);
    const JsonValue& complete = *document.find("complete");
    if (complete.type != JsonValue::Type::Boolean)
        refuse("'complete' is not true or false");
    receipt.complete = complete.boolean;
    receipt.destinations = decodeDestinations(*document.find("destinations"));
    // Only now are the destinations known for certain. Destination "/Lib" with the path "a/b"
    // becomes "/Lib/a/b".
    for (std::size_t i = 0; i < receipt.entries.size(); ++i)
        receipt.entries[i] = placeEntry({entryDestinations[i], std::move(receipt.entries[i])},
                                        receipt.destinations);
    return receipt;
}

std::string getReceiptTime()
{
    // Written in UTC, marked by the Z, so receipts do not depend on the time zone of the machine.
    // With a year of four digits the text has 20 characters and fits the buffer.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string getReceiptFileName(const std::string& product)
{
    // The digest gives a file name of fixed length without separators, whatever the product name
    // contains. The same product always gets the same name, so a new receipt replaces the former
    // one.
    return computeSha256Hex(product) + kReceiptExtension;
}

// ---------------------------------------------------------------------------
// The store

ReceiptStore::ReceiptStore(Missing missing, const std::string& folderName) : folderPath(folderName)
{
    // Without Create a missing folder is no error: the store stays closed, and the reading methods
    // then find nothing.
    const unsigned flags = missing == Missing::Create ? unsigned{kResolveCreate} : 0u;
    std::string walked;
    FileDescriptor parent;
    try
    {
        Resolved above = resolvePath(getParentPath(folderPath), flags);
        parent = std::move(above.folder);
        walked = above.path;
    }
    catch (const FileSystemError& error)
    {
        throwUnusableFolder(folderPath, error);
    }
    if (!parent.isOpen())
        return;
    // Whoever may write the parent could put another folder in the store's place, so the parent
    // has to pass the same check, and before the store folder is looked up in it.
    checkStoreFolder(parent.get(), getParentPath(folderPath));
    // |folderPath| must not end in a separator, or the name would be empty.
    const std::string name = folderPath.substr(folderPath.rfind('/') + 1);
    try
    {
        // Looked up by name in the parent just checked, not by the whole path again, which might
        // lead elsewhere by now.
        folder = resolveName(parent.get(), name, walked, flags, folderPath);
    }
    catch (const FileSystemError& error)
    {
        throwUnusableFolder(folderPath, error);
    }
    if (folder.isOpen())
        checkStoreFolder(folder.get(), folderPath);
}

Receipt ReceiptStore::readFile(const std::string& name) const
{
    const std::string path = appendPath(folderPath, name);
    const std::string text = readTrustedText(name);
    try
    {
        Receipt receipt = decodeReceipt(text);
        // A receipt copied or renamed to the file name of another product is refused; otherwise a
        // search for one product would return the entries of another.
        if (getReceiptFileName(receipt.product) != name)
            throwFileSystemError(Operation::ReadReceipt, path, Condition::OtherProduct);
        return receipt;
    }
    catch (const JsonError& error)
    {
        throw FileSystemError(Operation::ReadReceipt, path, make_error_code(Condition::NotARecord),
                              error.what(), nullptr);
    }
}

std::vector<ReceiptEntry> ReceiptStore::readFolders(const std::string& product) const
{
    // Read a block at a time, one entry a line: a long receipt costs no more
    // memory than its folders.
    std::vector<ReceiptEntry> folders;
    if (!folder.isOpen())
        return folders;
    try
    {
        // Goes through the same checks as a full read. A refusal is caught below and gives an
        // empty list, since these folders only add to a new receipt.
        const FileDescriptor file = openTrusted(getReceiptFileName(product));
        constexpr std::size_t kBlockSize = 64 * 1024;
        std::string block(kBlockSize, '\0');
        std::string line;
        std::optional<std::vector<std::string>> destinations; // from the first line
        bool first = true;
        for (;;)
        {
            const ssize_t count = ::read(file.get(), &block[0], block.size());
            if (count < 0 && errno == EINTR)
                continue;
            // A read error is treated like the end: the folders gathered so far are returned.
            if (count <= 0)
                break;
            for (std::size_t at = 0; at < static_cast<std::size_t>(count);)
            {
                // |block| keeps its full size, so bytes of an earlier, longer read may follow the
                // new ones. If 100 bytes were read and an old line break stands at 300, the end is
                // 100 and not 300.
                const std::size_t end = std::min(block.find('\n', at), static_cast<std::size_t>(count));
                line.append(block, at, end - at);
                at = end + 1;
                // The line goes on in the next block; what was appended stays in |line| until its
                // line break is found.
                if (end == static_cast<std::size_t>(count))
                    break;
                // The first line must yield the destinations, because the entries name them only
                // by index. If it does not, the function returns no folders at the second line.
                if (first)
                    destinations = decodeHeadLine(line);
                else if (!destinations)
                    return folders;
                else if (auto entry = decodeFolderLine(std::move(line), *destinations))
                    folders.push_back(std::move(*entry));
                first = false;
                // The line may have been moved from just above; clear() gives it a defined, empty
                // state before it is filled again.
                line.clear();
            }
        }
    }
    catch (const FileSystemError&)
    {
        // None, or none to trust: the receipt is replaced all the same.
    }
    return folders;
}

FileDescriptor ReceiptStore::openTrusted(const std::string& name) const
{
    const std::string path = appendPath(folderPath, name);
    const auto untrusted = [&](Condition condition) {
        throwFileSystemError(Operation::ReadReceipt, path, condition);
    };
    FileDescriptor file(openat(folder.get(), name.c_str(), kReadFlags));
    // With O_NOFOLLOW a link as the last component fails with ELOOP, which gets a message of its
    // own.
    if (!file.isOpen() && errno == ELOOP)
        untrusted(Condition::SymbolicLink);
    if (!file.isOpen())
        throwFileSystemError(Operation::ReadReceipt, path, errno);
    struct stat status{};
    // The checks run on the open file, so the file read afterwards is the one that was judged,
    // even if the name is replaced meanwhile.
    if (fstat(file.get(), &status) != 0)
        throwFileSystemError(Operation::ReadReceipt, path, errno);
    if (!S_ISREG(status.st_mode))
        untrusted(Condition::NotAFile);
    if (status.st_uid != 0)
        untrusted(Condition::NotRootsOwn);
    if (status.st_nlink != 1)
        untrusted(Condition::MoreThanOneName);
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        untrusted(Condition::OthersMayWrite);
    if (status.st_size > kMaxReceiptSize)
        untrusted(Condition::TooLarge);
    return file;
}

std::string ReceiptStore::readTrustedText(const std::string& name) const
{
    const FileDescriptor file = openTrusted(name);
    struct stat status{};
    if (fstat(file.get(), &status) != 0)
        throwFileSystemError(Operation::ReadReceipt, appendPath(folderPath, name), errno);
    // The size is taken once and exactly that many bytes are read; bytes appended later are not
    // part of the text.
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size())
    {
        const ssize_t count = ::read(file.get(), &text[done], text.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throwFileSystemError(Operation::ReadReceipt, appendPath(folderPath, name), errno);
        // An end before the expected size means that the file shrank. Going on would leave NUL
        // bytes at the end of the text.
        if (count == 0)
            throwFileSystemError(Operation::ReadReceipt, appendPath(folderPath, name),
                                 Condition::ChangedWhileRead);
        done += static_cast<std::size_t>(count);
    }
    return text;
}

std::optional<Receipt> ReceiptStore::find(const std::string& product) const
{
    const std::string name = getReceiptFileName(product);
    struct stat status{};
    // Only a missing store or a missing name means "no receipt". Another error of fstatat() falls
    // through to readFile(), which reports it.
    if (!folder.isOpen()
        || (fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT))
        return std::nullopt;
    return readFile(name);
}

std::vector<Receipt> ReceiptStore::readAll(std::vector<FileSystemError>& unreadable,
                                           const std::string& except) const
{
    // An empty |except| leaves nothing out; it must not be hashed, as an empty text has a digest
    // too.
    const std::string skipped = except.empty() ? std::string() : getReceiptFileName(except);
    std::vector<Receipt> receipts;
    if (!folder.isOpen())
        return receipts;
    std::vector<ListedEntry> entries;
    // Opening "." gives the listing a descriptor with a read position of its own. A duplicate
    // would share the position, and a second listing could start at the end.
    if (!listFolderEntries(FileDescriptor(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                           entries))
        throwFileSystemError(Operation::ListReceipts, folderPath, errno);
    std::vector<std::string> names;
    for (const ListedEntry& entry : entries)
        if (isReceiptFileName(entry.name) && entry.name != skipped)
            names.push_back(entry.name);
    // Sorted by file name first, so that |unreadable| is filled in the same order on each run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
    {
        // One bad receipt does not stop the others from being read; its error is handed back, and
        // the caller decides what it means.
        try
        {
            receipts.push_back(readFile(name));
        }
        catch (const FileSystemError& error)
        {
            // Gone meanwhile: a receipt removed by its uninstall.
            if (!isErrno(error, ENOENT))
                unreadable.push_back(error);
        }
    }
    // File names are digests, so their order says nothing to a reader; the result is ordered by
    // product name instead.
    std::sort(receipts.begin(), receipts.end(),
              [](const Receipt& a, const Receipt& b) { return a.product < b.product; });
    return receipts;
}

std::unique_ptr<ReplacementFile> ReceiptStore::createTemporary() const
{
    // A store opened without Create may have no folder. It can be asked for receipts but not
    // written to.
    if (!folder.isOpen())
        throwFileSystemError(Operation::CreateReceipt, folderPath, ENOENT);
    auto file = std::make_unique<ReplacementFile>(folder.get());
    if (const int error = file->create(kReceiptMode))
        throwFileSystemError(Operation::CreateReceipt, folderPath, error);
    return file;
}

void ReceiptStore::commit(ReplacementFile& file, const std::string& product) const
{
    const std::string name = getReceiptFileName(product);
    if (const int error = file.commit(name))
        throwFileSystemError(Operation::WriteReceipt, appendPath(folderPath, name), error);
}

void ReceiptStore::write(const Receipt& receipt) const
{
    // Encoded before the temporary file is made, so that a path that cannot be spelled stops the
    // write before the disk is touched.
    const std::string text = encodeReceipt(receipt);
    const auto file = createTemporary();
    if (!writeAll(file->get(), text.data(), text.size()))
        throwFileSystemError(Operation::WriteReceipt,
                             appendPath(folderPath, getReceiptFileName(receipt.product)), errno);
    commit(*file, receipt.product);
}

void ReceiptStore::remove(const std::string& product) const
{
    const std::string name = getReceiptFileName(product);
    if (!folder.isOpen())
        return;
    if (unlinkat(folder.get(), name.c_str(), 0) != 0)
    {
        // A receipt that is already gone is the wanted result, so removing twice is no error.
        if (errno == ENOENT)
            return;
        throwFileSystemError(Operation::Delete, appendPath(folderPath, name), errno);
    }
    // The removal is a change of the folder, not of the file, so it is the folder that has to be
    // synced for it to last through a crash.
    syncToDisk(folder.get());
}

// ---------------------------------------------------------------------------
// Recording an install

ReceiptRecorder::ReceiptRecorder(const std::string& product, const std::string& installationPath,
                                 const std::string& contentFolder,
                                 std::vector<std::string> destinations)
{
    // The paths as the receipt keeps them: without trailing separators.
    const auto trimmed = [](std::string path) {
        // "/a/" becomes "/a", while "/" stays as it is.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return path;
    };
    head.product = product;
    head.installationPath = trimmed(installationPath);
    head.contentFolder = trimmed(contentFolder);
    head.toolVersion = kToolVersion;
    // Compared after trimming, so "/a/" and "/a" give one destination and an entry's index is
    // never ambiguous.
    for (std::string& destination : destinations)
        if (std::find(head.destinations.begin(), head.destinations.end(), trimmed(destination))
            == head.destinations.end())
            head.destinations.push_back(trimmed(destination));
}

ReceiptRecorder::~ReceiptRecorder() = default;

void ReceiptRecorder::start()
{
    if (started)
        return;
    // Set before the work, so that a start that failed is not tried again for each further entry.
    started = true;
    try
    {
        // A receipt that could not be read back would block every command.
        if (!isPlainAbsolutePath(head.installationPath)
            || (!head.contentFolder.empty() && !isPlainAbsolutePath(head.contentFolder))
            || !std::all_of(head.destinations.begin(), head.destinations.end(), isPlainAbsolutePath))
            throwFileSystemError(Operation::CreateReceipt, head.installationPath,
                                 Condition::UnplainPaths);
        // Only at this point is the store folder made, if it is missing; an install that never
        // places anything has not touched it.
        store.emplace(ReceiptStore::Missing::Create);
        file = store->createTemporary();
        writeReceiptHead(writer, head);
    }
    catch (const FileSystemError& error)
    {
        // Kept and not thrown: the install goes on without a receipt, the later calls do nothing,
        // and finish() returns this error.
        failure = error;
    }
}

void ReceiptRecorder::append(const ReceiptEntry& entry)
{
    start();
    if (failure)
        return;
    // Entries outside the destinations are dropped silently. For those carried over from an
    // earlier receipt this happens when the product no longer installs there.
    const auto where = locateEntry(head.destinations, entry.path);
    if (!where)
        return;
    // Remembered so that finish() does not add the same folder again from the former receipt.
    if (entry.kind == ReceiptEntry::Kind::Folder)
        folders.insert(entry.path);
    writeReceiptEntry(writer, entry, where->first, where->second);
    // Writing in batches keeps the memory needed independent of the number of files installed.
    if (writer.text().size() >= kBatchBytes)
        flush();
}

void ReceiptRecorder::flush()
{
    // When there is no failure, start() has set both |file| and |store|. The first failure is
    // kept, and nothing is written after it.
    if (!failure && !writeAll(file->get(), writer.text().data(), writer.text().size()))
        failure = FileSystemError(Operation::CreateReceipt, store->path(), makeErrnoCode(errno));
    // Emptied after a failure as well, or the text would be kept for nothing.
    writer.clearText();
}

void ReceiptRecorder::record(const PlacedEntry& placed)
{
    // Tested before append(), because append() calls start() first: an entry that is left out
    // anyway must not bring a receipt into being.
    if (!locateEntry(head.destinations, placed.path))
        return;
    ReceiptEntry entry;
    entry.kind = placed.kind == PlacedEntry::Kind::Folder ? ReceiptEntry::Kind::Folder
                 : placed.kind == PlacedEntry::Kind::Link ? ReceiptEntry::Kind::Link
                                                          : ReceiptEntry::Kind::File;
    entry.path = placed.path;
    entry.copied = placed.copied;
    entry.device = static_cast<std::uint64_t>(placed.status.st_dev);
    entry.inode = static_cast<std::uint64_t>(placed.status.st_ino);
    entry.owner = static_cast<std::uint32_t>(placed.status.st_uid);
    if (entry.kind != ReceiptEntry::Kind::Folder)
    {
        entry.size = static_cast<std::uint64_t>(placed.status.st_size);
        // Whole nanoseconds in one number: 2 seconds and 5 nanoseconds give 2000000005.
        entry.modified = static_cast<std::int64_t>(placed.status.st_mtime) * 1000000000
#ifdef __APPLE__
                         + placed.status.st_mtimespec.tv_nsec;
#else
                         + placed.status.st_mtim.tv_nsec;
#endif
    }
    if (entry.kind == ReceiptEntry::Kind::Link)
    {
        char text[PATH_MAX];
        const ssize_t length = readlinkat(placed.folder, placed.name.c_str(), text, sizeof text);
        // readlinkat() cuts a long target without saying so, so a result that fills the buffer is
        // not believed. The target then stays empty, as it does when the link cannot be read. The
        // text has no NUL at its end, hence the explicit length.
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof text)
            entry.target.assign(text, static_cast<std::size_t>(length));
    }
    append(entry);
}

void ReceiptRecorder::record(const std::string& path, const struct stat& status, bool copied)
{
    // There is no open parent folder here, so the full path also serves as the name, relative to
    // AT_FDCWD. A link is recognised only if |status| was taken without following it.
    PlacedEntry placed{S_ISDIR(status.st_mode)   ? PlacedEntry::Kind::Folder
                       : S_ISLNK(status.st_mode) ? PlacedEntry::Kind::Link
                                                 : PlacedEntry::Kind::File,
                       copied, AT_FDCWD, path, path, status};
    record(placed);
}

std::optional<FileSystemError> ReceiptRecorder::finish(bool complete) noexcept
{
    // Only the first call does the work; a further one returns no error, even if the first call
    // did.
    if (finished)
        return std::nullopt;
    finished = true;
    // An install that failed before it placed anything leaves no receipt.
    if (!started && !complete)
        return std::nullopt;
    try
    {
        // Does nothing if an entry was recorded before. A complete install that placed nothing
        // gets its head here and so still leaves a receipt.
        start();
        if (!failure)
        {
            // A reinstall finds the folders an earlier install of the
            // product made and does not make them again: they stay its.
            for (const ReceiptEntry& entry : store->readFolders(head.product))
                if (folders.count(entry.path) == 0)
                    append(entry);
            // Time and completeness are known only now, which is why they stand in the tail and
            // not in the head.
            head.installed = getReceiptTime();
            head.complete = complete;
            writeReceiptTail(writer, head);
            flush();
            if (!failure && !writeAll(file->get(), "\n", 1))
                failure = FileSystemError(Operation::CreateReceipt, store->path(), makeErrnoCode(errno));
        }
        if (failure)
            return failure;
        // Reached only when everything was written. Until here the former receipt is still in
        // place, which is also why readFolders() could read it above.
        store->commit(*file, head.product);
        file.reset();
        return std::nullopt;
    }
    catch (const FileSystemError& error)
    {
        return error;
    }
    catch (const std::bad_alloc&)
    {
        // The function is noexcept, so running out of memory must be turned into a returned error;
        // let out, it would end the program. |store| may not exist yet, so the default folder is
        // named instead.
        return FileSystemError(Operation::CreateReceipt, store ? store->path() : kReceiptFolder,
                               makeErrnoCode(ENOMEM));
    }
}
