#include "ArgumentList.h"
#include "AuditTrail.h"
#include "Deletion.h"
#include "ExitCodes.h"
#include "Interruption.h"
#include "Messages.h"
#include "PackageInstall.h"
#include "DryRun.h"
#include "ProductInstall.h"
#include "ReceiptCommands.h"
#include "RunLock.h"
#include "Progress.h"
#include "StringUtils.h"
#include "Version.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
                [--list-products [--json]] [--progress] [--dry-run]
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
  --progress                 add machine-readable lines to standard output:
                             "progress: " and one JSON object (command, phase,
                             item, filesDone/filesTotal, bytesDone/bytesTotal),
                             at most about ten a second, and a last one per
                             command with its outcome and exit code; the
                             installer's own (run with -verboseR) as "percent"
  --dry-run                  change nothing: print "dry-run: " and each action
                             the commands would take (removals, folders made,
                             moves and copies, hand-overs, platform tools);
                             only the signature check is run
  --help                     show this text and exit
  --version                  show the version and exit

Exit codes, status files and the safety rules: see stowhand(1).
)";

// A helper started with root as its effective user only (as some managers
// start theirs) would run platform tools as its real user, and sudo would
// then ask that user for a password nobody can type: root in every id first.
void makeRealUserRoot()
{
    if (geteuid() != 0 || getuid() == 0)
        return;
    if (setgid(0) != 0 || setuid(0) != 0)
        std::cerr << "failed to make the real user root: " << std::strerror(errno) << std::endl;
}

// The paths a command was given, for its audit record: the listed items
// (every other one for the product pairs, whose names are no paths) and the
// folder options that the command reads.
std::vector<std::string> getNamedPaths(const ArgumentList& arguments, const std::string& option,
                                       size_t step, std::initializer_list<const char*> folderOptions)
{
    std::vector<std::string> paths;
    const auto items = splitString(arguments.getValueForOption(option), '|');
    for (size_t index = 0; index < items.size(); index += step)
        if (!items[index].empty())
            paths.push_back(items[index]);
    for (const char* folderOption : folderOptions)
        if (arguments.containsOption(folderOption))
            paths.push_back(arguments.getValueForOption(folderOption));
    return paths;
}
} // namespace

int main(int argc, char* argv[])
{
    // No folder the tool makes is writable by others, whatever the caller's
    // umask; a signal ends the run only where it can end cleanly.
    umask(022);
    installInterruptionHandlers();
    makeRealUserRoot();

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
    // The running command's record, written when it ends, however it ends.
    std::optional<AuditRecord> audit;
    const auto arguments = std::make_unique<const ArgumentList>(argc, argv);
    // A listing as JSON is the whole of standard output, for a parser.
    if (!isJsonListing(*arguments))
    {
        std::cout << "### " << getCurrentTimeString() << " ### Hello from Stowhand "
                  << kToolVersion << " (No Juce)" << std::endl;
        std::cout << "DEV Envi..." << std::endl;
    }

    std::unique_ptr<ProgressReporter> progress;
    const char* runningCommand = nullptr;
    // The last progress line of the command an error ended.
    const auto reportFailure = [&](const std::string& message) {
        if (progress && runningCommand != nullptr)
            progress->endCommand("failure", runResultCode, message);
    };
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

        if (arguments->containsOption("--progress"))
        {
            progress = std::make_unique<ProgressReporter>(std::cout);
            setProgress(progress.get());
        }
        setDryRun(arguments->containsOption("--dry-run"));

        // Fixed order, whatever the order on the command line. Each command
        // has its first and last progress line here, and leaves its audit
        // record when it ends (a dry run changes nothing and leaves none).
        const auto runCommand = [&](const char* option, const char* name, const char* auditName,
                                    std::vector<std::string> namedPaths, auto step) {
            if (!arguments->containsOption(option))
                return;
            runningCommand = name;
            if (progress)
                progress->beginCommand(name);
            // Trust: a command that changes anything runs alone (RunLock.h).
            std::optional<RunLock> runLock;
            if (!isDryRun() && auditName != nullptr)
                runLock.emplace();
            // Commands that change nothing (or a dry run) leave no record.
            if (!isDryRun() && auditName != nullptr)
                audit.emplace(auditName, std::move(namedPaths));
            step(*arguments, runResultCode, audit ? &*audit : nullptr);
            if (audit)
                writeAuditRecord(*audit, runResultCode);
            audit.reset();
            if (progress)
                progress->endCommand(runResultCode == kExitSuccess ? "success" : "failure",
                                     runResultCode);
            runningCommand = nullptr;
        };
        runCommand("--delete", "delete", "delete", getNamedPaths(*arguments, "--delete", 1, {}),
                   runDeleteCommand);
        runCommand("--install-products", "install-products", "install-products",
                   getNamedPaths(*arguments, "--install-products", 2,
                                 {"--installationPath", "--sharedUserPath", "--blobPath"}),
                   runInstallProductsCommand);
        runCommand("--install-pkg", "install-package", "install-package",
                   getNamedPaths(*arguments, "--install-pkg", 1, {}), runInstallPackageCommand);
        // The receipt commands come last: what the commands above installed
        // is verified, removed or listed as it is then.
        runCommand("--verify-product", "verify-product", nullptr, {},
                   [](const ArgumentList& list, int& code, AuditRecord*) {
                       runVerifyProductCommand(list, code);
                   });
        runCommand("--uninstall-product", "uninstall-product", "uninstall-product",
                   {arguments->getValueForOption("--uninstall-product")},
                   [](const ArgumentList& list, int& code, AuditRecord*) {
                       runUninstallProductCommand(list, code);
                   });
        runCommand("--list-products", "list-products", nullptr, {},
                   [](const ArgumentList& list, int& code, AuditRecord*) {
                       runListProductsCommand(list, code);
                   });
    }
    catch (const CommandError& error)
    {
        std::cerr << error.what() << std::endl;
        runResultCode = error.exitCode();
        reportFailure(error.what());
    }
    catch (const FileSystemError& error)
    {
        const std::string message = wordFileSystemError(error);
        std::cerr << message << std::endl;
        runResultCode = getExitCodeFor(error);
        reportFailure(message);
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        runResultCode = kExitError;
        reportFailure(error.what());
    }
    // A command that ended with an error leaves its record too.
    if (audit)
        writeAuditRecord(*audit, runResultCode);
    setProgress(nullptr);
    return runResultCode;
}
