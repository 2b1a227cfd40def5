#pragma once

#include "CallerCredentials.h"
#include "Trust.h"

#include <optional>
#include <string>

class AuditRecord;
class ProgressReporter;

// What one run of the tool knows about itself, handed down.
//
// Rule: main builds one RunContext per run, from the command line and the
// caller's account (looked up once, before the first command), and hands
// it to every command step; a step hands on what the layers below need (the
// caller to the rules of a move, a resolution, a hand-over). Nothing below
// main keeps the run's state anywhere else.
struct RunContext
{
    /// --dry-run: each change is shown instead of made (DryRun.h).
    bool dryRun = false;
    /// --progress: the reporter of the progress lines; nullptr without.
    ProgressReporter* progress = nullptr;
    /// The running command's audit record; nullptr for a command that
    /// changes nothing, and in a dry run.
    AuditRecord* audit = nullptr;
    /// The caller's account (findCallerAccount: SUDO_USER, else the
    /// console's owner, no program started); none when unknown.
    std::optional<CallerAccount> caller;

    /// The caller as the file-system layer judges entries for; nobody when
    /// unknown.
    CallerUser getCallerUser() const;

    /// The user a hand-over names (getActualUser: SUDO_USER, else the
    /// console's owner as the platform's stat names it; in a dry run read
    /// from the device, no program started); empty when unknown. Asked at
    /// most once per run, by the first step that needs it.
    const std::string& getHandOverUser();

private:
    std::optional<std::string> handOverUser;
};
