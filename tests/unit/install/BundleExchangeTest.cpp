#include "BundleExchange.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// Whether |path| names anything, a link included.
bool isThere(const fs::path& path)
{
    struct stat status{};
    return lstat(path.c_str(), &status) == 0;
}
} // namespace

// Cut off after the exchange, while the product folder's sources went: the
// next run takes out of the product folder what the installed bundle holds
// as its copy (a file of the same length and time, a link of the same text,
// a folder emptied so), and leaves everything else there.
TEST(BundleExchange, ACutOffRunsInstalledBundleTakesOnlyItsCopiesOutOfTheProductFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the exchange record lives in a folder that only root may change";
    umask(022);
    const ScopedTempDir temp;
    const fs::path product = temp / "product";
    const fs::path plugins = temp / "plugins";
    const fs::path source = product / "VST3/Alpha Keys.vst3/Contents";
    const fs::path installed = plugins / "Alpha Keys.vst3/Contents";
    const struct
    {
        std::string name;
        std::string here;  // in the product folder; "->" a link's text
        std::string there; // in the installed bundle; empty: nothing
        bool goes;
    } cases[] = {
        {"a.bin", "same", "same", true},
        {"Sub/c.bin", "same", "same", true},
        {"b.bin", "newer", "old", false},
        {"only-here.bin", "mine", "", false},
        {"Current", "->a.bin", "->a.bin", true},
        {"Other", "->a.bin", "->b.bin", false},
        {"Shadow", "->a.bin", "a file", false},
    };
    for (const auto& c : cases)
        for (const auto& [folder, content] : {std::pair{source, c.here}, std::pair{installed, c.there}})
        {
            const fs::path path = folder / c.name;
            fs::create_directories(path.parent_path());
            if (content.rfind("->", 0) == 0)
                fs::create_symlink(content.substr(2), path);
            else if (!content.empty())
            {
                writeFile(path, content);
                fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1700000000)));
            }
        }
    struct stat bundle{};
    ASSERT_EQ(stat((plugins / "Alpha Keys.vst3").c_str(), &bundle), 0);
    const std::string install = (temp / "install").string();
    const std::string receipts = (temp / "Stowhand/Receipts").string();
    fs::create_directories(receipts);
    const std::string record = receipts + "/" + getExchangeRecordName("Alpha Keys", install);
    std::ofstream(record) << "stage\tVST3/Alpha Keys.vst3\t" << plugins.string()
                          << "\tAlpha Keys.vst3\t.stowhand-00000000000000ff\n"
                          << "made\t" << bundle.st_dev << '\t' << bundle.st_ino << '\n';

    BundleExchanges settled("Alpha Keys", product.string(), install, CallerUser{}, receipts);

    for (const auto& c : cases)
        EXPECT_EQ(isThere(source / c.name), !c.goes) << c.name;
    EXPECT_FALSE(isThere(source / "Sub")) << "an emptied folder stays";
    for (const auto& c : cases)
        EXPECT_EQ(isThere(installed / c.name), !c.there.empty()) << c.name;
    EXPECT_FALSE(isThere(record));
}
