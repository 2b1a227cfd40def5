// Parse times of SimpleXMLParser: on a generated property list against
// pugixml parsing the same text, and on hostile texts against a well-formed
// text of the same size. Runs are interleaved; medians are reported.

#include "SimpleXMLParser.h"

#include <pugixml.hpp>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
constexpr size_t kPListSize = size_t{20} << 20;
constexpr size_t kHostileSize = size_t{1} << 20;
constexpr int kRuns = 21;

std::string makePList(size_t size)
{
    // No XML declaration: the parser would read only that (the lookups skip it).
    std::string text = "<plist version=\"1.0\">\n<dict>\n";
    for (size_t entry = 0; text.size() < size; ++entry)
    {
        const auto number = std::to_string(entry);
        text += "\t<key>Product" + number + "Name</key>\n\t<string>Product number " + number + "</string>\n";
        text += "\t<key>Product" + number + "Version</key>\n\t<string>1." + number + ".2</string>\n";
        text += "\t<key>Product" + number + "Size</key>\n\t<integer>" + number + "4096</integer>\n";
        text += "\t<key>Product" + number + "Enabled</key>\n\t<" + (entry % 2 ? "true" : "false") + "/>\n";
        text += "\t<key>Product" + number + "Formats</key>\n\t<array>\n\t\t<string>VST3</string>\n"
                "\t\t<string>AU</string>\n\t\t<string>AAX</string>\n\t</array>\n";
    }
    return text + "</dict>\n</plist>\n";
}

std::string repeatInside(const std::string& piece, size_t size)
{
    std::string text = "<r>";
    while (text.size() + piece.size() + 4 <= size)
        text += piece;
    return text + "</r>";
}

std::string makeDistinctNesting(size_t size)
{
    std::string opening = "<r>";
    std::string closing = "</r>";
    for (size_t level = 0; opening.size() + closing.size() < size; ++level)
    {
        const auto name = "n" + std::to_string(level);
        opening += "<" + name + ">";
        closing = "</" + name + ">" + closing;
    }
    return opening + closing;
}

double secondsOf(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

size_t parseOurs(const std::string& text)
{
    return SimpleXMLParser().parse(text).children.size();
}

// Copying a parsed tree and freeing the copy: what the tree alone costs to
// build, without any parsing.
size_t copyTree(const SimpleXMLElement& root)
{
    const SimpleXMLElement copy = root;
    return copy.children.size();
}

size_t parsePugi(const std::string& text, unsigned options)
{
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size(), options);
    return static_cast<size_t>(document.first_child().type());
}

// Parse alone: the tree (document) is freed after the clock stops.
double secondsOfParseOnly(const std::string& text, size_t& sink)
{
    const auto start = std::chrono::steady_clock::now();
    const auto root = SimpleXMLParser().parse(text);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sink += root.children.size();
    return seconds;
}

double secondsOfPugiParseOnly(const std::string& text, size_t& sink)
{
    pugi::xml_document document;
    const auto start = std::chrono::steady_clock::now();
    document.load_buffer(text.data(), text.size(), pugi::parse_default);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sink += static_cast<size_t>(document.first_child().type());
    return seconds;
}
} // namespace

int main()
{
    // Keep freed memory mapped, so that the runs measure parsing rather than
    // this machine's page faults (both parsers alike).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    size_t sink = 0;
    const auto plist = makePList(kPListSize);
    const auto plistTree = SimpleXMLParser().parse(plist);
    std::vector<double> ours, pugiDefault, pugiMinimal, copies, oursParseOnly, pugiParseOnly;
    for (int run = -1; run < kRuns; ++run)
    {
        if (run < 0) // warm-up
        {
            sink += parseOurs(plist) + parsePugi(plist, pugi::parse_default);
            continue;
        }
        ours.push_back(secondsOf([&] { sink += parseOurs(plist); }));
        pugiDefault.push_back(secondsOf([&] { sink += parsePugi(plist, pugi::parse_default); }));
        pugiMinimal.push_back(secondsOf([&] { sink += parsePugi(plist, pugi::parse_minimal); }));
        copies.push_back(secondsOf([&] { sink += copyTree(plistTree); }));
        oursParseOnly.push_back(secondsOfParseOnly(plist, sink));
        pugiParseOnly.push_back(secondsOfPugiParseOnly(plist, sink));
    }
    const double mebibytes = static_cast<double>(plist.size()) / (1 << 20);
    std::printf("property list, %.1f MiB, median of %d runs (parse and free the tree):\n", mebibytes, kRuns);
    std::printf("  SimpleXMLParser          %7.1f ms  %6.0f MiB/s\n", median(ours) * 1e3,
                mebibytes / median(ours));
    std::printf("  pugixml (parse_default)  %7.1f ms  %6.0f MiB/s   ratio pugixml/ours %.2f\n",
                median(pugiDefault) * 1e3, mebibytes / median(pugiDefault), median(pugiDefault) / median(ours));
    std::printf("  pugixml (parse_minimal)  %7.1f ms  %6.0f MiB/s   ratio pugixml/ours %.2f\n",
                median(pugiMinimal) * 1e3, mebibytes / median(pugiMinimal), median(pugiMinimal) / median(ours));

    std::printf("  copying the parsed tree  %7.1f ms                  (the tree's own cost, no parsing)\n",
                median(copies) * 1e3);
    std::printf("  parse alone (the tree freed after the clock stops):\n");
    std::printf("  SimpleXMLParser          %7.1f ms\n", median(oursParseOnly) * 1e3);
    std::printf("  pugixml (parse_default)  %7.1f ms                  ratio pugixml/ours %.2f\n",
                median(pugiParseOnly) * 1e3, median(pugiParseOnly) / median(oursParseOnly));

    const auto wellFormed = makePList(kHostileSize);
    // The same size in sibling elements as small as the hostile ones, so
    // that a tree of as many elements is built.
    const auto denseWellFormed = repeatInside("<a></a>", wellFormed.size());
    const struct
    {
        const char* name;
        std::string text;
    } hostile[] = {
        {"unclosed <a> tags in one element", repeatInside("<a>", wellFormed.size())},
        {"stray '<' in one element", repeatInside("<", wellFormed.size())},
        {"stray '< ' in one element", repeatInside("< ", wellFormed.size())},
        {"distinct names nested", makeDistinctNesting(wellFormed.size())},
        {"unclosed distinct names", [&] {
             std::string text = "<r>";
             for (size_t count = 0; text.size() < wellFormed.size() - 4; ++count)
                 text += "<m" + std::to_string(count) + ">";
             return text + "</r>";
         }()},
        {"runs of \"</\" in one element", repeatInside("</", wellFormed.size())},
        {"'< ' in a start tag, then text", [&] {
             std::string text = "<r><a ";
             while (text.size() < wellFormed.size() / 2)
                 text += "< ";
             return text + ">" + std::string(wellFormed.size() - text.size() - 5, 'x') + "</r>";
         }()},
    };
    std::printf("hostile texts of %zu bytes against a well-formed property list and against\n"
                "well-formed sibling elements <a></a> of the same size, median of %d runs:\n",
                wellFormed.size(), kRuns);
    for (const auto& input : hostile)
    {
        std::vector<double> bad, good, dense;
        sink += parseOurs(wellFormed) + parseOurs(input.text) + parseOurs(denseWellFormed);
        for (int run = 0; run < kRuns; ++run)
        {
            good.push_back(secondsOf([&] { sink += parseOurs(wellFormed); }));
            bad.push_back(secondsOf([&] { sink += parseOurs(input.text); }));
            dense.push_back(secondsOf([&] { sink += parseOurs(denseWellFormed); }));
        }
        std::printf("  %-34s %6.2f ms   plist %5.2f ms ratio %5.2f   <a></a> %5.2f ms ratio %5.2f\n",
                    input.name, median(bad) * 1e3, median(good) * 1e3, median(bad) / median(good),
                    median(dense) * 1e3, median(bad) / median(dense));
    }
    return sink == 42 ? 1 : 0;
}
