#include "FreeSpace.h"
#include "Progress.h"
#include "TestUtil.h"

#include <fcntl.h>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;

namespace
{
// A clock the test moves by hand.
struct ManualClock
{
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ProgressReporter::Clock get()
    {
        return [this] { return now; };
    }
};

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}
} // namespace

TEST(ProgressTest, QuotesEveryStringAsValidJson)
{
    const struct
    {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain/path name.blob", "\"plain/path name.blob\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
        {std::string("nul\0x", 5) + "\x1f\x7f", "\"nul\\u0000x\\u001f\\u007f\""},
        {"K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x8E\xB9", "\"K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x8E\xB9\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // slash, a surrogate, a value beyond U+10FFFF.
        {"a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& test : cases)
        EXPECT_EQ(quoteJson(test.text), test.quoted) << test.text;
}

TEST(ProgressTest, WritesAtMostTenLinesASecondAndAlwaysTheFirstAndLast)
{
    std::ostringstream out;
    ManualClock clock;
    ProgressReporter reporter(out, clock.get());
    reporter.beginCommand("install-products");
    reporter.setProduct("Alpha \"Keys\"");
    reporter.addTotals(1000, 4096);
    reporter.addTotals(-1, 4096);
    // A thousand files in half a second: five lines at most.
    for (int file = 0; file < 1000; ++file)
    {
        clock.now += 500us;
        reporter.setItem(file % 2 == 0 ? "move" : "copy", "/dst/f" + std::to_string(file));
        reporter.addFilesDone(1);
        if (file % 2 == 1)
            reporter.addBytesDone(8);
    }
    reporter.endCommand("success", 0);

    const auto lines = splitLines(out.str());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 2u + 5u);
    EXPECT_EQ(lines.front(),
              "progress: {\"command\":\"install-products\",\"phase\":\"start\",\"filesDone\":0}");
    EXPECT_EQ(lines.back(),
              "progress: {\"command\":\"install-products\",\"phase\":\"end\",\"outcome\":"
              "\"success\",\"exitCode\":0,\"product\":\"Alpha \\\"Keys\\\"\",\"filesDone\":1000,"
              "\"filesTotal\":1000,\"bytesDone\":4000,\"bytesTotal\":8192}");
    EXPECT_EQ(lines[1].rfind("progress: {\"command\":\"install-products\",\"phase\":\"", 0), 0u);
    EXPECT_NE(lines[1].find("\"item\":\"/dst/f"), std::string::npos);
}

TEST(ProgressTest, TheLastLineCarriesTheFailure)
{
    std::ostringstream out;
    ManualClock clock;
    ProgressReporter reporter(out, clock.get());
    reporter.beginCommand("delete");
    reporter.setItem("delete", "/tmp/a.blob");
    reporter.endCommand("failure", 1, "failed to delete '/tmp/a.blob': it is on another volume");
    EXPECT_EQ(splitLines(out.str()).back(),
              "progress: {\"command\":\"delete\",\"phase\":\"end\",\"outcome\":\"failure\","
              "\"exitCode\":1,\"message\":\"failed to delete '/tmp/a.blob': it is on another "
              "volume\",\"filesDone\":0}");
}

TEST(FreeSpaceTest, CountsAllocatedBlocksNotHoles)
{
    ScopedTempDir temp;
    const std::string sparse = (temp / "sparse").native();
    {
        FileDescriptor file(open(sparse.c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(file.isOpen());
        ASSERT_EQ(ftruncate(file.get(), 64 * 1024 * 1024), 0);
        ASSERT_EQ(pwrite(file.get(), "x", 1, 0), 1);
    }
    struct stat status{};
    ASSERT_EQ(stat(sparse.c_str(), &status), 0);
    EXPECT_LT(getAllocatedBytes(status), 1024u * 1024u);
    EXPECT_GT(getAllocatedBytes(status), 0u);
}

TEST(FreeSpaceTest, AVolumeThatIsShortEndsTheCheckWithItsFigures)
{
    ScopedTempDir temp;
    FileDescriptor folder(open(temp.path().c_str(), O_RDONLY | O_DIRECTORY));
    std::uint64_t available = 0;
    ASSERT_TRUE(getAvailableBytes(folder.get(), available));

    SpaceNeeds fits;
    fits.add(folder.get(), "/fits", 4096);
    EXPECT_NO_THROW(fits.check("Alpha Keys"));

    SpaceNeeds shortOfSpace;
    shortOfSpace.add(folder.get(), "/Volumes/Content", available / 2);
    shortOfSpace.add(folder.get(), "/Volumes/Content/other", available / 2 + 1);
    EXPECT_EQ(shortOfSpace.totalBytes(), available + 1);
    try
    {
        shortOfSpace.check("Alpha Keys");
        FAIL() << "no shortage reported";
    }
    catch (const std::runtime_error& error)
    {
        // The folder first named shows the volume; what is available is
        // read at the check and may have moved since.
        const std::string prefix = "not enough space on the volume of '/Volumes/Content' for "
                                   "'Alpha Keys': "
                                   + std::to_string(addSpaceMargin(available + 1))
                                   + " bytes needed, ";
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
        EXPECT_EQ(std::string(error.what()).substr(std::string(error.what()).size() - 10),
                  " available");
    }
}
