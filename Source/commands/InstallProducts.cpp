#include "InstallProducts.h"

#include "ProductName.h"

#include "ArgumentList.h"
#include "Escape.h"
#include "AuditTrail.h"
#include "ExitCodes.h"
#include "Interruption.h"
#include "Messages.h"
#include "Names.h"
#include "ProductInstall.h"
#include "ProductLayout.h"
#include "RunContext.h"
#include "StringUtils.h"

#include <iostream>
#include <string>
#include <sys/stat.h>

namespace
{
// Whether a product folder is there: a folder, or a link to one. A file at
// its path (or "NAME/" with a file at NAME) is none: the install would find
// nothing in it and then remove it as the emptied product folder.
bool isProductFolderThere(const Resolved& product)
{
    struct stat status{};
    return isRootEntry(product)
           || (product.folder.isOpen() && getEntryStatus(product.folder.get(), product.name, status, true)
               && S_ISDIR(status.st_mode));
}
} // namespace

void runInstallProductsCommand(const ArgumentList& arguments, int& runResultCode,
                               RunContext& context)
{
    // The record's counts are there, at 0, even when nothing was moved.
    if (context.audit != nullptr)
        for (const char* count : {"moved", "copied", "handed-over"})
            context.audit->addCount(count, 0);
    std::cout << "--install-products..." << std::endl;
    const auto items = splitString(arguments.getValueForOption("--install-products"), '|');
    if (items.size() % 2 != 0)
        throw CommandError(kOddProductArguments, kExitError);

    // Every product's name is one name before the first one changes anything.
    for (std::size_t i = 0; i < items.size(); i += 2)
        if (!items[i].empty())
            requireProductName(items[i + 1]);

    const InstallTargets targets = getInstallTargets(arguments);
    const uid_t caller = context.getCallerUser().uid;
    for (std::size_t i = 0; i < items.size(); i += 2)
    {
        const std::string& productFolder = items[i];
        if (productFolder.empty())
            continue;
        // A signal the last product's end deferred ends the run before this one.
        checkForInterruption();
        // The product folder is resolved here once; the install goes on from
        // this resolution.
        const Resolved product = resolveEntryIfThere(productFolder, caller);
        if (!isProductFolderThere(product))
        {
            // A cut-off install that had placed everything finishes.
            if (const auto finished = finishCutOffInstall(productFolder, items[i + 1], targets, context))
            {
                runResultCode = *finished;
                continue;
            }
            throw CommandError(formatString(kMissingProductFolder, escapeName(productFolder).c_str()),
                               kExitError);
        }
        runResultCode =
            installExtractedProduct(product, productFolder, items[i + 1], targets, context);
    }
    std::cout << "Installation of zips finished with code " << runResultCode << std::endl;
}
