#include "Progress.h"

#include <cstdio>

namespace
{
constexpr const char* kLinePrefix = "progress: ";
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

ProgressReporter* runReporter = nullptr;

// The length of the UTF-8 sequence that starts at |index|, or 0 when the
// bytes there are no valid sequence (overlong forms, surrogates and values
// beyond U+10FFFF included).
std::size_t getSequenceLength(const std::string& text, std::size_t index)
{
    const auto byte = [&](std::size_t at) {
        return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
    };
    const unsigned lead = byte(index);
    const auto isContinuation = [&](std::size_t at) { return (byte(at) & 0xC0u) == 0x80u; };
    if (lead < 0x80u)
        return 1;
    if (lead >= 0xC2u && lead <= 0xDFu)
        return isContinuation(index + 1) ? 2 : 0;
    if (lead >= 0xE0u && lead <= 0xEFu)
    {
        const unsigned second = byte(index + 1);
        if ((lead == 0xE0u && second < 0xA0u) || (lead == 0xEDu && second >= 0xA0u))
            return 0;
        return isContinuation(index + 1) && isContinuation(index + 2) ? 3 : 0;
    }
    if (lead >= 0xF0u && lead <= 0xF4u)
    {
        const unsigned second = byte(index + 1);
        if ((lead == 0xF0u && second < 0x90u) || (lead == 0xF4u && second >= 0x90u))
            return 0;
        return isContinuation(index + 1) && isContinuation(index + 2) && isContinuation(index + 3)
                   ? 4
                   : 0;
    }
    return 0;
}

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
    line += quoteJson(value);
}
} // namespace

std::string quoteJson(const std::string& text)
{
    std::string quoted = "\"";
    quoted.reserve(text.size() + 2);
    for (std::size_t index = 0; index < text.size();)
    {
        const auto c = static_cast<unsigned char>(text[index]);
        const std::size_t length = getSequenceLength(text, index);
        if (length == 0)
        {
            quoted += kReplacementCharacter;
            ++index;
            continue;
        }
        if (length > 1)
        {
            quoted.append(text, index, length);
            index += length;
            continue;
        }
        ++index;
        switch (c)
        {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\b': quoted += "\\b"; break;
        case '\f': quoted += "\\f"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            if (c < 0x20u || c == 0x7Fu)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                quoted += escaped;
            }
            else
                quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}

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

void ProgressReporter::setProduct(const std::string& name)
{
    product = name;
}

void ProgressReporter::addTotals(std::int64_t files, std::int64_t bytes)
{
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
    if (clock() - lastLine >= kMinimumInterval)
        write({});
}

// One line, written and flushed whole: a caller reading line by line never
// sees half of one.
void ProgressReporter::write(const std::string& extra)
{
    std::string line = kLinePrefix;
    line += "{\"command\":";
    line += quoteJson(command);
    appendText(line, "phase", phase);
    line += extra;
    if (!product.empty())
        appendText(line, "product", product);
    if (!item.empty())
        appendText(line, "item", item);
    appendCount(line, "filesDone", filesDone);
    if (filesTotal >= 0)
        appendCount(line, "filesTotal", filesTotal);
    if (bytesDone > 0 || bytesTotal >= 0)
        appendCount(line, "bytesDone", bytesDone);
    if (bytesTotal >= 0)
        appendCount(line, "bytesTotal", bytesTotal);
    line += "}\n";
    out << line << std::flush;
    lastLine = clock();
}

ProgressReporter* getProgress()
{
    return runReporter;
}

void setProgress(ProgressReporter* reporter)
{
    runReporter = reporter;
}
