/*
 * Drives ProgressReporter with a clock moved by hand and a string stream, then splits the stream
 * into lines and compares them with the expected JSON. Each test begins a command, feeds updates
 * and ends the command before it reads the output. The reporter's time comes from the test's
 * clock, so the number of lines does not depend on the speed of the machine.
 */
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
        // The closure keeps a pointer to this object, so the clock must outlive the reporter and
        // stay where it is; the tests declare it first.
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

TEST(ProgressTest, WritesAtMostTenLinesASecondAndAlwaysTheFirstAndLast)
{
    std::ostringstream out;
    ManualClock clock;
    ProgressReporter reporter(out, clock.get());
    reporter.beginCommand("install-products");
    reporter.setProduct("Alpha \"Keys\"");
    reporter.addTotals(1000, 4096);
    // A file count of -1 leaves the file total at 1000, while the bytes still add up to 4096 +
    // 4096 = 8192, as the last line shows.
    reporter.addTotals(-1, 4096);
    // A thousand files in half a second: five lines at most.
    for (int file = 0; file < 1000; ++file)
    {
        clock.now += 500us;
        reporter.setItem(file % 2 == 0 ? "move" : "copy", "/dst/f" + std::to_string(file));
        reporter.addFilesDone(1);
        // Bytes are added for the 500 odd files only, which gives 500 * 8 = 4000 at the end.
        if (file % 2 == 1)
            reporter.addBytesDone(8);
    }
    reporter.endCommand("success", 0);

    const auto lines = splitLines(out.str());
    // Besides the first and last line there must be one in between, since lines[1] is examined
    // below.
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
    // This item does not appear in the expected last line, nor do totals, which were never set.
    reporter.setItem("delete", "/tmp/a.blob");
    reporter.endCommand("failure", 1, "failed to delete '/tmp/a.blob': it is on another volume");
    EXPECT_EQ(splitLines(out.str()).back(),
              "progress: {\"command\":\"delete\",\"phase\":\"end\",\"outcome\":\"failure\","
              "\"exitCode\":1,\"message\":\"failed to delete '/tmp/a.blob': it is on another "
              "volume\",\"filesDone\":0}");
}
