#include "Copy.h"
#include "FileDescriptor.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// |length| bytes that differ from chunk to chunk, so that a chunk copied
// twice or left out shows.
std::string makeContent(std::size_t length)
{
    std::mt19937 generator(7);
    std::string content(length, '\0');
    for (char& byte : content)
        byte = static_cast<char>(generator());
    return content;
}

struct Source
{
    FileDescriptor input;
    struct stat status{};
};

Source openSource(const fs::path& path)
{
    Source source{FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC)), {}};
    EXPECT_TRUE(source.input.isOpen());
    EXPECT_EQ(fstat(source.input.get(), &source.status), 0);
    return source;
}

// What a folder holds besides |except|.
std::vector<std::string> listOthers(const fs::path& folder, const std::string& except)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != except)
            names.push_back(entry.path().filename().string());
    return names;
}
} // namespace

// Every way of moving the data (in the kernel or through a buffer) copies
// in chunks of kCopyChunk: each chunk reported once, the last one short,
// together exactly the file's length, nothing reported for an empty file.
TEST(CopyData, EachMethodCopiesInChunksAndReportsEveryByte)
{
    constexpr std::size_t kLength = 2 * kCopyChunk + 123;
    const std::string content = makeContent(kLength);
    ScopedTempDir dir;
    writeFile(dir / "source", content);
    writeFile(dir / "empty", "");
    const FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    struct Case
    {
        CopyChannel::Method method;
        const char* name;
    };
    const Case cases[] = {
        {CopyChannel::Method::Unknown, "unknown"},
        {CopyChannel::Method::CopyRange, "copy-range"},
        {CopyChannel::Method::SendFile, "send-file"},
        {CopyChannel::Method::Buffer, "buffer"},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        for (const char* name : {"source", "empty"})
        {
            const Source source = openSource(dir / name);
            CopyChannel channel;
            channel.method = test.method;
            std::vector<std::uint64_t> reports;
            const CopyProgress progress = [&reports](std::uint64_t bytes) { reports.push_back(bytes); };
            const std::string target = std::string(test.name) + "-" + name;
            ASSERT_EQ(copyRegularFile(source.input.get(), source.status, folder.get(), target, nullptr, {},
                                      &progress, &channel),
                      0);
            EXPECT_NE(channel.method, CopyChannel::Method::Unknown);
            if (std::string(name) == "empty")
            {
                EXPECT_TRUE(reports.empty());
                EXPECT_EQ(readFile(dir / target), "");
                continue;
            }
            EXPECT_EQ(reports, (std::vector<std::uint64_t>{kCopyChunk, kCopyChunk, 123}));
            EXPECT_TRUE(readFile(dir / target) == content);
        }
    }
}

// A copy stopped between two chunks (its progress throws, as the end of the
// run does) leaves nothing: no target, no temporary, whatever the method.
TEST(CopyRegularFile, AStopMidFileLeavesNoPartialTarget)
{
    ScopedTempDir dir;
    writeFile(dir / "source/big", makeContent(3 * kCopyChunk));
    fs::create_directories(dir / "target");
    const FileDescriptor target(open((dir / "target").c_str(), O_RDONLY | O_DIRECTORY));
    for (const auto method :
         {CopyChannel::Method::CopyRange, CopyChannel::Method::SendFile, CopyChannel::Method::Buffer})
    {
        const Source source = openSource(dir / "source/big");
        CopyChannel channel;
        channel.method = method;
        std::uint64_t reported = 0;
        const CopyProgress progress = [&reported](std::uint64_t bytes) {
            reported += bytes;
            throw std::runtime_error("stopped");
        };
        EXPECT_THROW(copyRegularFile(source.input.get(), source.status, target.get(), "big", nullptr, {},
                                     &progress, &channel),
                     std::runtime_error);
        EXPECT_EQ(reported, kCopyChunk);
        EXPECT_TRUE(fs::is_empty(dir / "target"));
    }
    EXPECT_TRUE(listOthers(dir / "source", "big").empty());
}

// A file that got shorter after its status was taken is copied as it is
// now, and the copy ends at its end rather than waiting for more.
TEST(CopyRegularFile, AFileShortenedMeanwhileIsCopiedAsItIs)
{
    ScopedTempDir dir;
    writeFile(dir / "source", makeContent(100000));
    const FileDescriptor folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const Source source = openSource(dir / "source");
    ASSERT_EQ(truncate((dir / "source").c_str(), 1000), 0);
    std::uint64_t reported = 0;
    const CopyProgress progress = [&reported](std::uint64_t bytes) { reported += bytes; };
    ASSERT_EQ(copyRegularFile(source.input.get(), source.status, folder.get(), "copy", nullptr, {}, &progress), 0);
    EXPECT_EQ(reported, 1000u);
    EXPECT_EQ(fs::file_size(dir / "copy"), 1000u);
}
