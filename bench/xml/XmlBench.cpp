// Parse times of SimpleXMLParser: on a generated property list against
// pugixml parsing the same text, and on hostile shapes of text at growing
// sizes against well-formed texts of the same size and against pugixml.
// Runs are interleaved; medians are reported.
//
// usage: xml-bench [--from BYTES] [--runs N] [--hostile-only]
//   --from  the smallest size of the hostile shapes (128 KiB); each is read
//           at 1, 2, 4 and 8 times that size

#include "SimpleXMLParser.h"

#include <pugixml.hpp>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace
{
constexpr size_t kPListSize = size_t{20} << 20;
constexpr int kPListRuns = 21;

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

// |prefix|, then |piece| as often as the text stays within |size| with
// |suffix| after it.
std::string fill(std::string text, const std::string& piece, const std::string& suffix, size_t size)
{
    while (text.size() + piece.size() + suffix.size() <= size)
        text += piece;
    return text + suffix;
}

// "<r>" and 24 unclosed tags of distinct names: each searches the rest of the
// text for its end tag, enough for the reader to switch to its end-tag index.
std::string unclosedStart()
{
    std::string text = "<r>";
    for (int count = 0; count < 24; ++count)
        text += "<q" + std::to_string(count) + ">";
    return text;
}

// One name repeated |length| times, then |last|.
std::string longName(const std::string& first, size_t length, const std::string& last)
{
    return first + std::string(length, 'a') + last;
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

std::string makeNestingWithUnclosed(size_t size)
{
    std::string opening = "<r>";
    std::string closing = "</r>";
    for (size_t level = 0; opening.size() + closing.size() < size; ++level)
    {
        const auto name = "n" + std::to_string(level);
        opening += "<" + name + "><u" + std::to_string(level % 7) + ">";
        closing = "</" + name + ">" + closing;
    }
    return opening + closing;
}

// The shapes of text that once made (or could make) the reader slow: long
// overlapping names, many unclosed tags before them, deep nesting, stray '<'
// and "</" runs, names that differ only at one end.
const struct Shape
{
    const char* name;
    std::function<std::string(size_t)> make;
} kShapes[] = {
    {"overlapping names <x<x..>", [](size_t size) { return fill("<r>", "<x", "></r>", size); }},
    {"24 unclosed, then <x<x..>", [](size_t size) { return fill(unclosedStart(), "<x", "><y></r>", size); }},
    {"24 unclosed, then <x<x.. runs",
     [](size_t size) { return fill(unclosedStart(), "<x<x<x<x<x<x<x<x ", "><y></r>", size); }},
    {"unclosed <a> tags", [](size_t size) { return fill("<r>", "<a>", "</r>", size); }},
    {"unclosed distinct names",
     [](size_t size) {
         std::string text = "<r>";
         for (size_t count = 0; text.size() + 12 < size; ++count)
             text += "<m" + std::to_string(count) + ">";
         return text + "</r>";
     }},
    {"names differ only at the end",
     [](size_t size) {
         return fill(unclosedStart(), longName("<", 64, "1>") + longName("</", 64, "2>"), "</r>", size);
     }},
    {"names differ only at the start",
     [](size_t size) {
         return fill(unclosedStart(), longName("<1", 64, ">") + longName("</2", 64, ">"), "</r>", size);
     }},
    {"unclosed long names, same length",
     [](size_t size) {
         std::string text = unclosedStart();
         for (size_t count = 0; text.size() + 80 < size; ++count)
             text += longName("<", 64, std::to_string(count % 1000) + ">");
         return text + "</r>";
     }},
    {"distinct names nested", makeDistinctNesting},
    {"nested, unclosed at every level", makeNestingWithUnclosed},
    {"stray '<' runs", [](size_t size) { return fill("<r>", "<", "</r>", size); }},
    {"stray '< ' runs", [](size_t size) { return fill("<r>", "< ", "</r>", size); }},
    {"stray \"</\" runs", [](size_t size) { return fill("<r>", "</", "</r>", size); }},
    {"24 unclosed, then \"</x\" runs",
     [](size_t size) { return fill(unclosedStart(), "</x</x</x</x</x</x</x</x>", "</r>", size); }},
    {"'< ' in a start tag, then text",
     [](size_t size) {
         std::string text = fill("<r><a ", "< ", ">", size / 2);
         return text + std::string(size - text.size() - 4, 'x') + "</r>";
     }},
};

double secondsOf(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The processor time of this thread (its page faults included): unlike the
// time on the wall, it barely changes when other work shares the machine.
double cpuSecondsOf(const std::function<void()>& work)
{
    const auto now = [] {
        timespec clock;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &clock);
        return static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) * 1e-9;
    };
    const double start = now();
    work();
    return now() - start;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The number of the root's children; the tree budget's std::bad_alloc is
// counted as a parse that ends there (|refused| tells).
size_t parseOurs(const std::string& text, bool* refused = nullptr)
{
    try
    {
        return SimpleXMLParser().parse(text).children.size();
    }
    catch (const std::bad_alloc&)
    {
        if (refused != nullptr)
            *refused = true;
        return 0;
    }
}

size_t countElements(const SimpleXMLElement& element)
{
    size_t count = 1;
    for (const auto& child : element.children)
        count += countElements(child);
    return count;
}

// Elements of the tree of |text| per KiB of text; 0 when it is refused.
double elementsPerKiB(const std::string& text)
{
    try
    {
        return static_cast<double>(countElements(SimpleXMLParser().parse(text))) * 1024
               / static_cast<double>(text.size());
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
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

void benchPList(size_t& sink)
{
    const auto plist = makePList(kPListSize);
    const auto plistTree = SimpleXMLParser().parse(plist);
    std::vector<double> ours, pugiDefault, pugiMinimal, copies, oursParseOnly, pugiParseOnly;
    for (int run = -1; run < kPListRuns; ++run)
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
    std::printf("property list, %.1f MiB, median of %d runs (parse and free the tree):\n", mebibytes, kPListRuns);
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
}

// Medians of one shape at one size, each contender timed in turn.
struct Timing
{
    double ours = 0;
    double pugi = 0;
    double plist = 0; // ours on a well-formed property list of the same size
    double dense = 0; // ours on well-formed sibling elements <a/> of the same size
    bool refused = false;
    double elements = 0; // per KiB of the hostile text, in our tree
};

// A parse slower than this is timed once, and the shape's larger sizes are skipped.
constexpr double kSlowSeconds = 1.0;

Timing timeShape(const std::string& text, int runs, size_t& sink)
{
    Timing timing;
    const auto plist = makePList(text.size());
    // The most elements a well-formed text of this size holds: one in 4 bytes.
    const auto dense = fill("<r>", "<a/>", "</r>", text.size());
    const double first = cpuSecondsOf([&] { sink += parseOurs(text, &timing.refused); });
    if (first > kSlowSeconds)
    {
        runs = 1;
        timing.ours = first;
    }
    sink += parseOurs(plist) + parseOurs(dense) + parsePugi(text, pugi::parse_default);
    std::vector<double> ours, pugi, wellFormed, denseWellFormed;
    for (int run = 0; run < runs; ++run)
    {
        if (first <= kSlowSeconds)
            ours.push_back(cpuSecondsOf([&] { sink += parseOurs(text); }));
        pugi.push_back(cpuSecondsOf([&] { sink += parsePugi(text, pugi::parse_default); }));
        wellFormed.push_back(cpuSecondsOf([&] { sink += parseOurs(plist); }));
        denseWellFormed.push_back(cpuSecondsOf([&] { sink += parseOurs(dense); }));
    }
    if (!ours.empty())
        timing.ours = median(ours);
    timing.elements = elementsPerKiB(text);
    timing.pugi = median(pugi);
    timing.plist = median(wellFormed);
    timing.dense = median(denseWellFormed);
    return timing;
}

void benchHostile(size_t from, int runs, size_t& sink)
{
    constexpr int kSizes = 4;
    std::printf("\nhostile shapes at %zu to %zu bytes, median of %d runs of the parsing thread's processor\n"
                "time; ns/B is ours per byte of text;\n"
                "well-formed texts of the same size: a property list and sibling elements <a/>;\n"
                "'refused': the tree budget's std::bad_alloc ended the parse\n",
                from, from << (kSizes - 1), runs);
    struct Summary
    {
        const char* name;
        double growth = 0, pugiGrowth = 0, denseGrowth = 0, overPList = 0, overDense = 0, overPugi = 0;
        double elements = 0;
        bool complete = false;
    };
    std::vector<Summary> summaries;
    for (const auto& shape : kShapes)
    {
        std::printf("%s\n  %9s %10s %7s %11s %9s %9s %8s\n", shape.name, "bytes", "ours ms", "ns/B", "pugixml ms",
                    "plist ms", "<a/> ms", "el./KiB");
        Summary summary{shape.name};
        Timing first, last;
        int measured = 0;
        for (int step = 0; step < kSizes; ++step)
        {
            const auto text = shape.make(from << step);
            const auto timing = timeShape(text, runs, sink);
            std::printf("  %9zu %10.3f %7.2f %11.3f %9.3f %9.3f %8.1f%s\n", text.size(), timing.ours * 1e3,
                        timing.ours * 1e9 / static_cast<double>(text.size()), timing.pugi * 1e3,
                        timing.plist * 1e3, timing.dense * 1e3, timing.elements,
                        timing.refused ? "   refused" : "");
            if (step == 0)
                first = timing;
            last = timing;
            ++measured;
            if (timing.ours > kSlowSeconds && step + 1 < kSizes)
            {
                std::printf("  (larger sizes skipped: over %.0f s)\n", kSlowSeconds);
                break;
            }
        }
        summary.complete = measured == kSizes;
        summary.growth = last.ours / first.ours;
        summary.pugiGrowth = last.pugi / first.pugi;
        summary.denseGrowth = last.dense / first.dense;
        summary.overPList = last.ours / last.plist;
        summary.overDense = last.ours / last.dense;
        summary.overPugi = last.ours / last.pugi;
        summary.elements = last.elements;
        summaries.push_back(summary);
    }

    // The growth of the well-formed text <a/> shows this machine's own: a
    // larger tree no longer fits its caches.
    std::printf("\nsummary, at the largest size read; growth = time at 8x the size / time at 1x "
                "(linear: 8,\nor what the well-formed <a/> shows), of ours, of pugixml and of ours on <a/>; "
                "then ours / the others,\nand the elements of our tree per KiB of text (a property list: %.0f, <a/>: %.0f):"
                "\n  %-34s %7s %8s %8s %8s %8s %9s %8s\n",
                elementsPerKiB(makePList(from)), elementsPerKiB(fill("<r>", "<a/>", "</r>", from)), "shape",
                "growth", "pugixml", "<a/>", "/plist", "/<a/>", "/pugixml", "el./KiB");
    for (const auto& summary : summaries)
    {
        if (!summary.complete)
        {
            std::printf("  %-34s %7s %8s %8s %8.0f %8.0f %9.0f %8.1f   (larger sizes skipped)\n", summary.name, "-",
                        "-", "-", summary.overPList, summary.overDense, summary.overPugi, summary.elements);
            continue;
        }
        std::printf("  %-34s %7.1f %8.1f %8.1f %8.2f %8.2f %9.2f %8.1f\n", summary.name, summary.growth,
                    summary.pugiGrowth, summary.denseGrowth, summary.overPList, summary.overDense,
                    summary.overPugi, summary.elements);
    }
}
} // namespace

int main(int argc, char** argv)
{
    size_t from = size_t{128} << 10;
    int runs = 11;
    bool hostileOnly = false;
    for (int index = 1; index < argc; ++index)
    {
        if (std::strcmp(argv[index], "--from") == 0 && index + 1 < argc)
            from = std::strtoul(argv[++index], nullptr, 10);
        else if (std::strcmp(argv[index], "--runs") == 0 && index + 1 < argc)
            runs = std::atoi(argv[++index]);
        else if (std::strcmp(argv[index], "--hostile-only") == 0)
            hostileOnly = true;
        else
        {
            std::fprintf(stderr, "usage: %s [--from BYTES] [--runs N] [--hostile-only]\n", argv[0]);
            return 2;
        }
    }
    if (from < 4096 || runs < 1)
    {
        std::fprintf(stderr, "--from must be at least 4096, --runs at least 1\n");
        return 2;
    }

    // Keep freed memory mapped, so that the runs measure parsing rather than
    // this machine's page faults (both parsers alike).
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    size_t sink = 0;
    if (!hostileOnly)
        benchPList(sink);
    benchHostile(from, runs, sink);
    return sink == 42 ? 1 : 0;
}
