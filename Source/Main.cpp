#include "ArgumentList.h"
#include "Deletion.h"
#include "ExitCodes.h"
#include "Interruption.h"
#include "Messages.h"
#include "PackageInstall.h"
#include "ProductInstall.h"
#include "StringUtils.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <sys/stat.h>

namespace
{
constexpr const char* kVersion = "2.4.0";

// The synopsis and options of the manual page, for --help.
constexpr const char* kUsage = R"(usage: stowhand [--delete PATH[|PATH...]]
                [--install-products FOLDER|NAME[|FOLDER|NAME...]
                 [--installationPath DIR] [--sharedUserPath PATH] [--blobPath DIR]
                 [--pluginFormats WORDS]]
                [--install-pkg PACKAGE [--product-channel CHANNEL]]
       stowhand --help | --version

Carries out, with administrator rights, the commands named, in this order:
delete, install products, install package. An option's value is the next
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
        std::cout << "stowhand " << kVersion << std::endl;
        return kExitSuccess;
    }

    int runResultCode = kExitSuccess;
    std::cout << "### " << getCurrentTimeString() << " ### Hello from Stowhand " << kVersion
              << " (No Juce)" << std::endl;
    std::cout << "DEV Envi..." << std::endl;

    try
    {
        const auto arguments = std::make_unique<const ArgumentList>(argc, argv);
        if (!arguments->containsOption("--install-products")
            && !arguments->containsOption("--install-pkg")
            && !arguments->containsOption("--delete"))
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
