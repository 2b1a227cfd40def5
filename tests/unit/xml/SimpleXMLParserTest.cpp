#include "SimpleXMLParser.h"

#include "ReferenceXmlParser.h"

#include <gtest/gtest.h>

#include <iterator>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace
{
std::string describeParse(const std::string& text)
{
    return describeTree(SimpleXMLParser().parse(text));
}

} // namespace

TEST(SimpleXMLParser, WorkedExample)
{
    const std::string text = "<config version=\"2\"><product><name> Alpha </name><build>42</build>"
                             "<flag/></product><!-- note --><info>a &amp; b</info></config>";
    auto root = SimpleXMLParser().parse(text);
    EXPECT_EQ(describeTree(root), "config[product[name'Alpha',build'42',flag/],!--,info'a &amp; b']");

    // Line ends and indentation between the tags change nothing.
    const std::string indented = "<config version=\"2\">\n  <product>\n    <name> Alpha </name>\n"
                                 "    <build>42</build>\n    <flag/>\n  </product>\n  <!-- note -->\n"
                                 "  <info>a &amp; b</info>\n</config>\n";
    EXPECT_TRUE(isSameTree(SimpleXMLParser().parse(indented), root));

    auto* product = root.getChildByName("product");
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product, &root.children[0]);
    EXPECT_EQ(root.getChildByName("name"), nullptr);
    EXPECT_EQ(product->getAllSubText(), "");
    EXPECT_EQ(product->getChildByName("name")->getAllSubText(), "Alpha");
}

TEST(SimpleXMLParser, TreesOfEdgeCases)
{
    const struct
    {
        const char* text;
        const char* tree;
    } cases[] = {
        {"", ""},
        {"no markup at all", ""},
        {"<a>", "a"},
        {"<a></a><b></b>", "a"},
        {"<a> \t\r\n </a>", "a"},
        {"<a> \t\n inner  space \r\n</a>", "a'inner  space'"},
        {"<a>\v x \f</a>", "a'\v x \f'"},
        {"<a>x &amp; y &#65;</a>", "a'x &amp; y &#65;'"},
        {"<a>one<b/>two<c>3</c>four</a>", "a[b/,c'3']"},
        {"<r><flag/><flag /><e attr=\"1\"/></r>", "r[flag/,flag,e]"},
        {"<a t=\"x>y\">z</a>", "a'y\">z'"},
        {"<A>x</a>", "A"},
        {"<flag/>", "flag/"},
        {"</>", "/"},
        // The first end tag of the same name closes; the second is a stray child.
        {"<r><a><a>x</a></a></r>", "r[a[a],/a]"},
        {"<a><a>x</a></a>", "a[a]"},
        {"<a></a></a>", "a"},
        {"<a>x</a >", "a"},
        // Comments and declarations are elements without an end tag.
        {"<r><!-- <b>hi</b> --><c/></r>", "r[!--,b'hi',c/]"},
        {"<r><!--c--><d>1</d></r>", "r[!--c--,d'1']"},
        {"<?xml version=\"1.0\"?><plist><dict/></plist>", "?xml"},
        {"<r>text <!x more <y></y></r>", "r[!x,y]"},
        {"<r>text <x more<y/></r>", "r[x]"},
        {"<r><a\tb=\"1\">v</a></r>", "r[a\tb=\"1\",/a]"},
        {"<r><a\n>v</a\n></r>", "r[a\n'v']"},
        // Empty names are never stored as children, but are roots.
        {"<r><>x</><b/></r>", "r[b/]"},
        {"<r>< b>x</><c/></r>", "r[c/]"},
        {"<>x</>", "'x'"},
        {"<r><<<</r>", "r"},
        {"<r><a b</r>", "r[a]"},
        {"<r><a>x</r>", "r[a]"},
        {"<r>\xEF\xBB\xBF<\xC3\xA9>\xE2\x82\xAC</\xC3\xA9></r>", "r[\xC3\xA9'\xE2\x82\xAC']"},
    };
    for (const auto& example : cases)
    {
        EXPECT_EQ(describeParse(example.text), example.tree) << "text: " << example.text;
        EXPECT_TRUE(isSameTree(SimpleXMLParser().parse(example.text), reference::parse(example.text)))
            << "text: " << example.text;
    }
}

TEST(SimpleXMLParser, PositionMovesOnlyPastCompletedElements)
{
    const struct
    {
        const char* text;
        size_t from;
        const char* name;
        size_t after;
    } cases[] = {
        {"", 0, "", 0},
        {"no tag", 2, "", 2},
        {"<a/>", 9, "", 9},
        {"<abc", 0, "", 0},
        {"<a b", 0, "a", 0},
        {"<a>x", 0, "a", 0},
        {"x<a/>y", 0, "a/", 5},
        {"<a>x</a>tail", 0, "a", 8},
        {"<a/><b>y</b>", 1, "b", 12},
        {"<a><b>y</b></a>", 1, "b", 11},
    };
    for (const auto& example : cases)
    {
        size_t position = example.from;
        const auto element = SimpleXMLParser().parseElement(example.text, position);
        EXPECT_EQ(element.name, example.name) << "text: " << example.text;
        EXPECT_EQ(position, example.after) << "text: " << example.text;
    }
}

TEST(SimpleXMLParser, TrimsOnlyTheFourWhitespaceCharacters)
{
    const struct
    {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"", ""},           {" \t\r\n", ""},       {"  a b  ", "a b"},
        {"\ta\n", "a"},     {"\va\f", "\va\f"},    {"\r\n x\ty \r\n", "x\ty"},
    };
    for (const auto& example : cases)
        EXPECT_EQ(SimpleXMLParser().trimWhitespace(example.text), example.trimmed);
}

TEST(SimpleXMLElement, FindsTheFirstDirectChildByExactName)
{
    auto root = SimpleXMLParser().parse("<r><dict><key>in</key></dict><dict>2</dict><Key>3</Key></r>");
    EXPECT_EQ(root.getChildByName("dict"), &root.children[0]);
    EXPECT_EQ(root.getChildByName("Dict"), nullptr);
    EXPECT_EQ(root.getChildByName("key"), nullptr);
    EXPECT_EQ(root.getChildByName("r"), nullptr);
    EXPECT_EQ(root.getChildByName(""), nullptr);
    EXPECT_EQ(root.getChildByName("Key")->getAllSubText(), "3");

    const SimpleXMLElement empty;
    EXPECT_EQ(empty.name, "");
    EXPECT_EQ(empty.getAllSubText(), "");
    EXPECT_TRUE(empty.children.empty());
}

TEST(SimpleXMLParser, ReadsNoDeeperThanTheDepthBound)
{
    constexpr size_t kMaxDepth = kXmlMaxDepth;
    const auto chain = [](size_t levels, const std::string& innermost) {
        std::string text;
        for (size_t level = 1; level <= levels; ++level)
            text += "<n" + std::to_string(level) + ">";
        text += innermost;
        for (size_t level = levels; level >= 1; --level)
            text += "</n" + std::to_string(level) + ">";
        return text;
    };

    // At the bound an element still keeps a text without markup.
    auto atBound = SimpleXMLParser().parse(chain(kMaxDepth, " deep "));
    EXPECT_EQ(getTreeDepth(atBound), kMaxDepth);
    EXPECT_TRUE(isSameTree(atBound, reference::parse(chain(kMaxDepth, " deep "))));

    // Below it, the element at the bound is kept without text or children,
    // and the rest of the text reads as it would without the bound.
    const std::string text = "<r>" + chain(300, "<x>deep</x>") + "<after>ok</after></r>";
    auto root = SimpleXMLParser().parse(text);
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(describeTree(root.children[1]), "after'ok'");
    EXPECT_EQ(getTreeDepth(root), kMaxDepth);
    const SimpleXMLElement* level = &root;
    while (!level->children.empty())
        level = &level->children[0];
    EXPECT_EQ(level->name, "n255");
    EXPECT_EQ(level->text, "");
    EXPECT_TRUE(isSameTree(root, reference::parse(text, kMaxDepth)));

    // A long chain of distinct names neither exhausts the stack nor takes long.
    const std::string deep = "<r>" + chain(200000, "x") + "<after/></r>";
    root = SimpleXMLParser().parse(deep);
    EXPECT_EQ(getTreeDepth(root), kMaxDepth);
    ASSERT_EQ(root.children.size(), 2u);
    EXPECT_EQ(root.children[1].name, "after/");
    auto copy = root; // copying and freeing the tree recurse too
    EXPECT_TRUE(isSameTree(copy, root));

    // Unclosed, they are all children of one element.
    std::string unclosed = "<r>";
    for (int count = 0; count < 200000; ++count)
        unclosed += "<m" + std::to_string(count) + ">";
    root = SimpleXMLParser().parse(unclosed + "</r>");
    ASSERT_EQ(root.children.size(), 200000u);
    EXPECT_EQ(root.children.back().name, "m199999");
}

TEST(SimpleXMLParser, HostileTextsGiveTheSameTree)
{
    const std::string megabyte(1 << 20, ' ');
    std::string unclosed = "<r>";
    for (size_t count = 0; count < (1u << 20) / 3; ++count)
        unclosed += "<a>";
    auto root = SimpleXMLParser().parse(unclosed + "</r>");
    ASSERT_EQ(root.children.size(), (1u << 20) / 3);
    EXPECT_EQ(root.children.back().name, "a");

    EXPECT_EQ(describeParse("<r>" + std::string(1 << 20, '<') + "</r>"), "r");
    EXPECT_EQ(describeParse("<r>< " + std::string(1 << 20, '<') + "</r>"), "r");
    EXPECT_EQ(describeParse("<r><a>" + megabyte + "</a></r>"), "r[a]");
    EXPECT_EQ(describeParse("<r><b>x</b" + std::string(1 << 20, '/') + "</r>"), "r[b]");
    std::string insideTag = "<r><a ";
    for (int count = 0; count < (1 << 19); ++count)
        insideTag += "< ";
    EXPECT_EQ(describeParse(insideTag + ">" + megabyte + "</r>"), "r[a]");

    std::string runs = "<r>";
    for (int count = 0; count < 100000; ++count)
        runs += "</";
    runs += "r></r>";
    EXPECT_EQ(describeParse(runs), "r");

    // The same runs of "</" once the end-tag index is in use.
    root = SimpleXMLParser().parse(wrapAfterIndexSwitch(std::string(runs, 3)));
    ASSERT_EQ(root.children.size(), 24u);
    EXPECT_EQ(root.children.back().name, "q23");
}

TEST(SimpleXMLParser, RaisesBadAllocExactlyBeyondTheTreeBudget)
{
    // Unfinished tags whose names overlap: the child at each "<x" is named up
    // to the one '>', so k tags give names of k * k bytes in all.
    const auto overlapping = [](size_t tags) {
        std::string text = "<r>";
        for (size_t count = 0; count < tags; ++count)
            text += "<x";
        return text + "></r>";
    };

    // 260 tags stay within the budget of their text (4 x 528 bytes + 64 KiB),
    // 261 go beyond it.
    for (const size_t tags : {size_t{100}, size_t{260}, size_t{261}, size_t{400}})
    {
        const auto text = overlapping(tags);
        const auto rule = reference::parse(text);
        ASSERT_EQ(getTreeBytes(rule) > getXmlTreeBudget(text.size()), tags > 260) << tags << " tags";
        if (tags > 260)
            EXPECT_THROW(SimpleXMLParser().parse(text), std::bad_alloc) << tags << " tags";
        else
            EXPECT_TRUE(isSameTree(SimpleXMLParser().parse(text), rule)) << tags << " tags";
    }

    // About 100 MiB of names from 20 KiB of text; from a position, which stays.
    const auto tooLarge = overlapping(10000);
    size_t position = 0;
    EXPECT_THROW(SimpleXMLParser().parseElement(tooLarge, position), std::bad_alloc);
    EXPECT_EQ(position, 0u);

    // The same once the end-tag index is in use: 40 GB of names from 320 KB.
    EXPECT_THROW(SimpleXMLParser().parse(wrapAfterIndexSwitch(std::string(overlapping(160000), 3))),
                 std::bad_alloc);

    // Runs of m overlapping names ("<x<x<x ") hold m * m bytes of names in
    // 2m + 1 bytes of text: runs of 8 nearly four times their text, within
    // the budget, runs of 10 nearly five times, beyond it.
    for (const size_t run : {size_t{8}, size_t{10}})
    {
        std::string piece;
        for (size_t count = 0; count < run; ++count)
            piece += "<x";
        piece += " ";
        std::string text = "<r>";
        while (text.size() < (256 << 10))
            text += piece;
        text += "></r>";
        const size_t children = (text.size() - 8) / piece.size() * run;
        const size_t treeBytes = 1 + children / run * run * run;
        ASSERT_EQ(treeBytes > getXmlTreeBudget(text.size()), run == 10);
        if (run == 10)
        {
            EXPECT_THROW(SimpleXMLParser().parse(text), std::bad_alloc);
            continue;
        }
        const auto root = SimpleXMLParser().parse(text);
        ASSERT_EQ(root.children.size(), children);
        EXPECT_EQ(root.children[0].name, "x<x<x<x<x<x<x<x");
        EXPECT_EQ(getTreeBytes(root), treeBytes);
    }
}

TEST(SimpleXMLParser, FindsEndTagsOfOverlappingNamesThroughTheIndex)
{
    // Overlapping names are looked up in the end-tag index from the longest
    // to the shortest, each hash made from the one before; the end tag found
    // may belong to any of them, or to none.
    const char* const bodies[] = {
        "<a<b<a<b<a></a<b<a>",    "<a<b<a<b<a></a<b<a<b<a>", "<a<b<a<b<a></a>",
        "<a<b<a<b<a></b<a>",      "<a<b<a<b<a></c>",         "<a<b<a <b<a></b<a></a>",
        "<a<b<a<b<a>x</a<b>y</a>", "<b<a<b<a></b<a<b<a></a<b<a></b<a></a>",
        "<ab<ab<ab></ab<ab></ab>", "<a<b<a<b<a></b</a<b<a>", "<abcdefgh<ab></x</abcdefgh<ab>",
    };
    for (const char* body : bodies)
    {
        const auto text = wrapAfterIndexSwitch(body);
        const auto real = SimpleXMLParser().parse(text);
        EXPECT_TRUE(isSameTree(real, reference::parse(text)))
            << "body: " << body << "\nreal: " << describeTree(real)
            << "\nrule: " << describeTree(reference::parse(text));
    }
}

TEST(SimpleXMLParser, MatchesTheRulesOnGeneratedTexts)
{
    // Random short texts over the characters the rules look at, read from the
    // start, from a random position and after the switch to the end-tag index.
    static constexpr char kAlphabet[] = "<<<<>>>//  ab!-?\t\n";
    std::mt19937 random(20261216);
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int round = 0; round < 20000; ++round)
    {
        std::string text;
        for (size_t count = length(random); count > 0; --count)
            text += kAlphabet[pick(random)];
        const auto real = SimpleXMLParser().parse(text);
        ASSERT_TRUE(isSameTree(real, reference::parse(text)))
            << "text: " << text << "\nreal: " << describeTree(real)
            << "\nrule: " << describeTree(reference::parse(text));

        const size_t start = text.empty() ? 0 : random() % text.size();
        size_t realPosition = start;
        size_t rulePosition = start;
        ASSERT_TRUE(isSameTree(SimpleXMLParser().parseElement(text, realPosition),
                               reference::parseElement(text, rulePosition)))
            << "text: " << text << " from " << start;
        ASSERT_EQ(realPosition, rulePosition) << "text: " << text << " from " << start;

        if (round % 4 == 0)
        {
            const auto indexed = wrapAfterIndexSwitch(text);
            ASSERT_TRUE(isSameTree(SimpleXMLParser().parse(indexed), reference::parse(indexed)))
                << "text after the switch: " << text;
        }
    }
}

TEST(SimpleXMLParser, MatchesTheRulesOnGeneratedDocuments)
{
    // Nearly well-formed documents with a few names, so that elements really
    // nest, repeat their names and close each other early.
    static const char* const kPieces[] = {"<a>", "</a>", "<b>", "</b>", "<a >", "<b/>", "<a x='>'>",
                                          "<!-- ", " -->", "<?x?>", "text", " ", "</a >", "<", ">"};
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<size_t> length(1, 30);
    for (int round = 0; round < 5000; ++round)
    {
        std::string text = "<r>";
        for (size_t count = length(random); count > 0; --count)
            text += kPieces[pick(random)];
        text += "</r>";
        ASSERT_TRUE(isSameTree(SimpleXMLParser().parse(text), reference::parse(text))) << "text: " << text;
        if (round % 2 == 0)
        {
            const auto indexed = wrapAfterIndexSwitch(text);
            ASSERT_TRUE(isSameTree(SimpleXMLParser().parse(indexed), reference::parse(indexed)))
                << "text after the switch: " << text;
        }
    }
}

TEST(SimpleXMLParser, MatchesTheRulesWithTheDepthBoundOnDeepDocuments)
{
    // Chains of distinct names around the bound, with some end tags left
    // out, some doubled and text or siblings in between.
    std::mt19937 random(256);
    int boundReached = 0;
    for (int round = 0; round < 60; ++round)
    {
        const size_t levels = 250 + random() % 50;
        std::string text;
        for (size_t level = 0; level < levels; ++level)
        {
            text += "<n" + std::to_string(level) + (random() % 8 == 0 ? " a='1'>" : ">");
            if (random() % 6 == 0)
                text += "<s/>t";
        }
        text += random() % 2 ? "deep" : "<x>deep</x>";
        for (size_t level = levels; level-- > 0;)
        {
            const auto end = "</n" + std::to_string(level) + ">";
            const auto choice = random() % 40;
            text += choice == 0 ? "" : choice == 1 ? end + end : end;
            if (random() % 5 == 0)
                text += "<after" + std::to_string(level) + ">v</after" + std::to_string(level) + ">";
        }
        const auto real = SimpleXMLParser().parse(text);
        ASSERT_TRUE(isSameTree(real, reference::parse(text, kXmlMaxDepth))) << "text: " << text;
        if (!isSameTree(real, reference::parse(text)))
            ++boundReached;
    }
    EXPECT_GT(boundReached, 10);
}
