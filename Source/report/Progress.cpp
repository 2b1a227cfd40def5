/*
 * Keeps the running command's phase, item, product and counts, and prints them as a snapshot, one
 * JSON object per line. The setters and adders only change this state; the throttled ones then
 * write if a line is due, so counts from a step that printed nothing appear in the next line.
 * beginCommand must come first, since it clears what the previous command left.
 */
#include "Progress.h"

#include "Escape.h"

#include <cstdio>

namespace
{
constexpr const char* kLinePrefix = "progress: ";


// Starts with a comma, so the object must already hold a field; |name| goes in unescaped and must
// be plain text.
void appendCount(std::string& line, const char* name, std::int64_t value)
{
    line += ",\"";
    line += name;
    line += "\":";
    line += std::to_string(value);
}

void appendText(std::string& line, const char* name, const std::string& value)
{
    line += ",\"";
    line += name;
    line += "\":";
    line += quoteJsonString(value);
}
} // namespace

ProgressReporter::ProgressReporter(std::ostream& stream, Clock now)
    : out(stream), clock(std::move(now))
{
}

void ProgressReporter::beginCommand(const std::string& name)
{
    command = name;
    phase = "start";
    product.clear();
    item.clear();
    filesDone = 0;
    // -1 means unknown, and write leaves such a total out.
    filesTotal = -1;
    bytesDone = 0;
    bytesTotal = -1;
    write({});
}

void ProgressReporter::setItem(const std::string& newPhase, const std::string& newItem)
{
    phase = newPhase;
    item = newItem;
    writeWhenDue();
}

void ProgressReporter::announce(const std::string& newPhase, const std::string& newItem)
{
    phase = newPhase;
    item = newItem;
    write({});
}

// Writes no line itself: the name shows from the next one on.
void ProgressReporter::setProduct(const std::string& name)
{
    product = name;
}

void ProgressReporter::addTotals(std::int64_t files, std::int64_t bytes)
{
    // The first known total replaces the -1 instead of adding to it: 40 files give 40, not 39.
    if (files >= 0)
        filesTotal = (filesTotal < 0 ? 0 : filesTotal) + files;
    if (bytes >= 0)
        bytesTotal = (bytesTotal < 0 ? 0 : bytesTotal) + bytes;
}

void ProgressReporter::addFilesDone(std::int64_t files)
{
    filesDone += files;
    writeWhenDue();
}

void ProgressReporter::addBytesDone(std::int64_t bytes)
{
    bytesDone += bytes;
    writeWhenDue();
}

void ProgressReporter::advance(const std::string& newPhase, const std::string& newItem,
                               std::int64_t files, std::int64_t bytes)
{
    phase = newPhase;
    item = newItem;
    filesDone += files;
    bytesDone += bytes;
    writeWhenDue();
}

void ProgressReporter::endCommand(const std::string& outcome, int exitCode,
                                  const std::string& message)
{
    phase = "end";
    item.clear();
    std::string extra;
    appendText(extra, "outcome", outcome);
    appendCount(extra, "exitCode", exitCode);
    if (!message.empty())
        appendText(extra, "message", message);
    write(extra);
}

void ProgressReporter::writeWhenDue()
{
    // With a line at 0 ms, a step at 60 ms prints nothing and one at 100 ms prints both steps'
    // counts.
    if (clock() - lastLine >= kMinimumInterval)
        write({});
}

// One line, written and flushed whole: a caller reading line by line never
// sees half of one.
void ProgressReporter::write(const std::string& extra)
{
    std::string line = kLinePrefix;
    line += "{\"command\":";
    line += quoteJsonString(command);
    appendText(line, "phase", phase);
    line += extra;
    if (!product.empty())
        appendText(line, "product", product);
    if (!item.empty())
        appendText(line, "item", item);
    appendCount(line, "filesDone", filesDone);
    if (filesTotal >= 0)
        appendCount(line, "filesTotal", filesTotal);
    // A command that counts only files shows no byte fields.
    if (bytesDone > 0 || bytesTotal >= 0)
        appendCount(line, "bytesDone", bytesDone);
    if (bytesTotal >= 0)
        appendCount(line, "bytesTotal", bytesTotal);
    line += "}\n";
    out << line << std::flush;
    // Read after the flush, so forced lines restart the interval too.
    lastLine = clock();
}
