#include "ArgumentList.h"
#include "AuditTrail.h"
#include "Deletion.h"
#include "ExitCodes.h"
#include "Interruption.h"
#include "Messages.h"
#include "OpenFiles.h"
#include "PackageInstall.h"
#include "InstallProducts.h"
#include "ReceiptCommands.h"
#include "Progress.h"
#include "RunContext.h"
#include "RunLock.h"
#include "StandardStreams.h"
#include "StringUtils.h"
#include "Version.h"

#include <cerrno>
#include <algorithm>
#include <functional>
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
                             (kinds, identities, sizes, modification times,
                             link targets); changes nothing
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

// One command of the run: its option, its name in the progress lines, its
// name in the audit record (nullptr: it changes nothing and leaves none),
// the paths it was given, and its step.
using CommandStep = std::function<void(const ArgumentList&, int&, RunContext&)>;
struct Command
{
    const char* option;
    const char* name;
    const char* auditName;
    std::vector<std::string> namedPaths;
    CommandStep step;
};

// The commands in their fixed order, whatever the order on the command
// line. The receipt commands come last: what the commands above installed
// is verified, removed or listed as it is then.
std::vector<Command> listCommands(const ArgumentList& arguments)
{
    std::vector<Command> commands;
    commands.push_back({"--delete", "delete", "delete",
                        getNamedPaths(arguments, "--delete", 1, {}), runDeleteCommand});
    commands.push_back({"--install-products", "install-products", "install-products",
                        getNamedPaths(arguments, "--install-products", 2,
                                      {"--installationPath", "--sharedUserPath", "--blobPath"}),
                        runInstallProductsCommand});
    commands.push_back({"--install-pkg", "install-package", "install-package",
                        getNamedPaths(arguments, "--install-pkg", 1, {}),
                        runInstallPackageCommand});
    commands.push_back({"--verify-product", "verify-product", nullptr, {},
                        [](const ArgumentList& list, int& code, RunContext&) {
                            runVerifyProductCommand(list, code);
                        }});
    commands.push_back({"--uninstall-product", "uninstall-product", "uninstall-product",
                        {arguments.getValueForOption("--uninstall-product")},
                        runUninstallProductCommand});
    commands.push_back({"--list-products", "list-products", nullptr, {},
                        [](const ArgumentList& list, int& code, RunContext&) {
                            runListProductsCommand(list, code);
                        }});
    return commands;
}

bool hasAnyCommand(const ArgumentList& arguments)
{
    return arguments.containsOption("--install-products")
           || arguments.containsOption("--install-pkg") || arguments.containsOption("--delete")
           || std::any_of(std::begin(kReceiptOptions), std::end(kReceiptOptions),
                          [&](const char* option) { return arguments.containsOption(option); });
}

// Alone on the command line, --help and --version answer a person at a
// terminal (the exit code); every other command line, the caller's, runs
// as it always did (--help among other arguments is an unknown option,
// ignored): nothing.
std::optional<int> answerAPerson(int argc, char* argv[])
{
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
    return std::nullopt;
}

// Runs the commands of the command line in their order with the run's
// context. Each command has its first and last progress line here, and
// leaves its audit record when it ends (a dry run changes nothing and
// leaves none); a command that ends with an error leaves its record too,
// and its last progress line says why.
class CommandRunner
{
public:
    CommandRunner(const ArgumentList& commandLine, RunContext& runContext)
        : arguments(commandLine), context(runContext)
    {
    }

    // The run's exit code.
    int runAll()
    {
        try
        {
            for (Command& command : listCommands(arguments))
                run(command);
        }
        catch (...)
        {
            // The one conversion of an error into its message and exit code.
            const Failure failure = describeFailure(std::current_exception());
            fail(failure.message, failure.exitCode);
        }
        if (audit)
            writeAuditRecord(*audit, getCallerName(), code);
        return code;
    }

private:
    void run(Command& command)
    {
        if (!arguments.containsOption(command.option))
            return;
        running = command.name;
        if (context.progress != nullptr)
            context.progress->beginCommand(command.name);
        // A command that changes anything runs alone, from before it reads a
        // receipt or a journal to its end (RunLock.h).
        std::optional<RunLock> runLock;
        if (!context.dryRun && command.auditName != nullptr)
            runLock.emplace(context.progress);
        // Commands that change nothing (or a dry run) leave no record.
        if (!context.dryRun && command.auditName != nullptr)
            audit.emplace(command.auditName, std::move(command.namedPaths));
        context.audit = audit ? &*audit : nullptr;
        command.step(arguments, code, context);
        if (audit)
            writeAuditRecord(*audit, getCallerName(), code);
        audit.reset();
        context.audit = nullptr;
        if (context.progress != nullptr)
            context.progress->endCommand(code == kExitSuccess ? "success" : "failure", code);
        running = nullptr;
    }

    // An error ended the run: its message on standard error, its exit code,
    // and the last progress line of the command it ended.
    void fail(const std::string& message, int exitCode)
    {
        std::cerr << message << std::endl;
        code = exitCode;
        if (context.progress != nullptr && running != nullptr)
            context.progress->endCommand("failure", code, message);
    }

    std::string getCallerName() const { return context.caller ? context.caller->name : ""; }

    const ArgumentList& arguments;
    RunContext& context;
    int code = kExitSuccess;
    const char* running = nullptr;
    // The running command's record, written when it ends, however it ends.
    std::optional<AuditRecord> audit;
};
} // namespace

int main(int argc, char* argv[])
{
    // Before anything is opened: a closed standard stream would otherwise be
    // the first file the tool opens (a journal written to as standard error).
    if (!openMissingStandardStreams())
        return kExitError;
    // No folder the tool makes is writable by others, whatever the caller's
    // umask; a signal ends the run only where it can end cleanly.
    umask(022);
    // A move holds a descriptor for each folder it works in (OpenFiles.h).
    raiseOpenFileLimit();
    installInterruptionHandlers();
    makeRealUserRoot();
    if (const std::optional<int> answered = answerAPerson(argc, argv))
        return *answered;

    const ArgumentList arguments(argc, argv);
    // A listing as JSON is the whole of standard output, for a parser.
    if (!isJsonListing(arguments))
    {
        std::cout << "### " << getCurrentTimeString() << " ### Hello from Stowhand "
                  << kToolVersion << " (No Juce)" << std::endl;
        std::cout << "DEV Envi..." << std::endl;
    }
    if (!hasAnyCommand(arguments))
    {
        std::cerr << "Could not find appropriate args -> aborting" << std::endl;
        return kExitSuccess;
    }

    // The run's state, built once and handed to every command; the caller's
    // account is looked up here and nowhere else.
    std::optional<ProgressReporter> progress;
    if (arguments.containsOption("--progress"))
        progress.emplace(std::cout);
    RunContext context;
    context.dryRun = arguments.containsOption("--dry-run");
    context.progress = progress ? &*progress : nullptr;
    context.caller = findCallerAccount();
    return CommandRunner(arguments, context).runAll();
}
