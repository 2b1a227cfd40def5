#include "Main.h"

#include "ArgumentList.h"
#include "Deletion.h"
#include "Interruption.h"
#include "PackageInstall.h"
#include "ProductInstall.h"
#include "StringUtils.h"

#include <exception>
#include <iostream>
#include <memory>
#include <sys/stat.h>

namespace
{
// The directory-creation message carries the system's reason; a refusal for
// lack of permission is the one failure the caller tells apart.
int getExitCodeForError(const std::string& message)
{
    if (stringContains(message, "failed to create directory")
        && stringContains(message, "Operation not permitted"))
        return kExitPermissionDenied;
    return kExitError;
}
} // namespace

int main(int argc, char* argv[])
{
    // No folder the tool makes is writable by others, whatever the caller's
    // umask; a signal ends the run only where it can end cleanly.
    umask(022);
    installInterruptionHandlers();
    int runResultCode = kExitSuccess;
    std::cout << "### " << getCurrentTimeString() << " ### Hello from Stowhand 2.4.0 (No Juce)"
              << std::endl;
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
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        runResultCode = getExitCodeForError(error.what());
    }
    return runResultCode;
}
