#include "ArgumentList.h"
#include "Deletion.h"
#include "ExitCodes.h"
#include "Interruption.h"
#include "Messages.h"
#include "PackageInstall.h"
#include "ProductInstall.h"
#include "ReceiptCommands.h"
#include "StringUtils.h"
#include "Version.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <exception>
#include <iostream>
#include <memory>
#include <sys/stat.h>

namespace
{
// The options of the receipt commands; any of them is a command to run.
constexpr const char* kReceiptOptions[] = {"--verify-product", "--uninstall-product",
                                           "--list-products"};

// The synopsis and options of the manual page, for --help.
constexpr const char* kUsage = R"(usage: stowhand [--delete PATH[|PATH...]]
                [--install-products FOLDER|NAME[|FOLDER|NAME...]
                 [--installationPath DIR] [--sharedUserPath PATH] [--blobPath DIR]
                 [--pluginFormats WORDS]]
                [--install-pkg PACKAGE [--product-channel CHANNEL]]
                [--verify-product NAME] [--uninstall-product NAME]
                [--list-products [--json]]
       stowhand --help | --version

Carries out, with administrator rights, the commands named, in this order:
delete, install products, install package, verify product, uninstall
product, list products. An option's value is the next
argument (unless it begins with --) or the text after '=' in --name=value;
a list is one argument whose items are separated by '|'.

  --delete LIST              remove each listed path that passes the deletion
                             whitelist
  --install-products LIST    install the unpacked product folders, read as
                             pairs: product folder, product name
  --installationPath DIR     the product's own installation folder, emptied and
                             created anew for every product
  --sharedUserPath PATH      its parent folder is handed to the logged-in user
  --blobPath DIR             destination of the content files (.blob)
  --pluginFormats WORDS      the plug-in formats to install: any of vst2, vst3,
                             au, aax (default: vst2_vst3_au_aax)
  --install-pkg PACKAGE      check the package's signature and run the platform
                             installer on it
  --product-channel CHANNEL  release channel; only changes one log line
  --verify-product NAME      check the installed product against its receipt
                             (kinds, sizes, modification times, link targets);
                             changes nothing
  --uninstall-product NAME   remove what the product's receipt names and is
                             still as installed, then the receipt
  --list-products            one line per receipt: name, installation path,
                             time, entries, size
  --json                     with --list-products: one JSON document, alone on
                             standard output
  --help                     show this text and exit
  --version                  show the version and exit

Exit codes, status files and the safety rules: see stowhand(1).
)";

} // namespace

int main(int argc, char* argv[])
{
    // No folder the tool makes is writable by others, whatever the caller's
    // umask; a signal ends the run only where it can end cleanly.
    umask(022);
    installInterruptionHandlers();

    // Alone on the command line, --help and --version answer a person at a
    // terminal. Every other command line, the caller's, runs as it always
    // did (--help among other arguments is an unknown option, ignored).
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
    {
        std::cout << kUsage;
        return kExitSuccess;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        std::cout << "stowhand " << kToolVersion << std::endl;
        return kExitSuccess;
    }

    int runResultCode = kExitSuccess;
    const auto arguments = std::make_unique<const ArgumentList>(argc, argv);
    // A listing as JSON is the whole of standard output, for a parser.
    if (!isJsonListing(*arguments))
    {
        std::cout << "### " << getCurrentTimeString() << " ### Hello from Stowhand "
                  << kToolVersion << " (No Juce)" << std::endl;
        std::cout << "DEV Envi..." << std::endl;
    }

    try
    {
        if (!arguments->containsOption("--install-products")
            && !arguments->containsOption("--install-pkg")
            && !arguments->containsOption("--delete")
            && std::none_of(std::begin(kReceiptOptions), std::end(kReceiptOptions),
                            [&](const char* option) { return arguments->containsOption(option); }))
        {
            std::cerr << "Could not find appropriate args -> aborting" << std::endl;
            return runResultCode;
        }

        // Fixed order, whatever the order on the command line.
        if (arguments->containsOption("--delete"))
            runDeleteCommand(*arguments, runResultCode);
        if (arguments->containsOption("--install-products"))
            runInstallProductsCommand(*arguments, runResultCode);
        if (arguments->containsOption("--install-pkg"))
            runInstallPackageCommand(*arguments, runResultCode);
        // The receipt commands come last: what the commands above installed
        // is verified, removed or listed as it is then.
        if (arguments->containsOption("--verify-product"))
            runVerifyProductCommand(*arguments, runResultCode);
        if (arguments->containsOption("--uninstall-product"))
            runUninstallProductCommand(*arguments, runResultCode);
        if (arguments->containsOption("--list-products"))
            runListProductsCommand(*arguments, runResultCode);
    }
    catch (const CommandError& error)
    {
        std::cerr << error.what() << std::endl;
        runResultCode = error.exitCode();
    }
    catch (const FileSystemError& error)
    {
        std::cerr << wordFileSystemError(error) << std::endl;
        runResultCode = getExitCodeFor(error);
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        runResultCode = kExitError;
    }
    return runResultCode;
}
