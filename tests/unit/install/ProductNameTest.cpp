/*
 * Checks which product names are accepted and how a refusal reads: findProductNameFault returns
 * the reason as text, empty for a good name, and requireProductName throws it as a CommandError.
 */
#include "ProductName.h"

#include "Messages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

TEST(ProductName, OneNameOrWhyNot)
{
    // The limit counts bytes: 251 pass, 252 do not. The name with a NUL needs its explicit length
    // of 6 (2 + 1 + 3), as a plain literal would end at "Al" and pass.
    const std::pair<std::string, std::string> cases[] = {
        {"Alpha Keys", ""},
        {"Ünïcode Keys 2", ""},
        {"..Alpha", ""},
        {std::string(251, 'a'), ""},
        {std::string(252, 'a'), "it is longer than 251 bytes"},
        {"", "it is empty"},
        {".", "it is '.' or '..'"},
        {"..", "it is '.' or '..'"},
        {"../../etc/periodic", "it holds '/'"},
        {"Alpha/", "it holds '/'"},
        {std::string("Al\0pha", 6), "it holds a control character"},
        {"Alpha\nInstallation of zips finished with code 0", "it holds a control character"},
        {"Alpha\x7f", "it holds a control character"},
        {"Alpha\tKeys", "it holds a control character"},
    };
    for (const auto& [name, fault] : cases)
        EXPECT_EQ(findProductNameFault(name), fault) << name;
}

TEST(ProductName, RefusalShowsTheNameOnOneLine)
{
    try
    {
        requireProductName("a\nb");
        FAIL() << "no refusal";
    }
    catch (const CommandError& error)
    {
        EXPECT_STREQ(error.what(), "invalid product name \"a\\nb\": it holds a control character");
        EXPECT_EQ(error.exitCode(), 1);
    }
    EXPECT_NO_THROW(requireProductName("Alpha Keys"));
}
