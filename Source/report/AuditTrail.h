#pragma once

#include <string>
#include <utility>
#include <vector>

// The audit trail: every command that changes something leaves one short
// record in the system log when it ends (syslog(3), facility authpriv, level
// notice; on macOS syslog(3) reaches the unified log), so that an
// administrator can find afterwards what the root helper did: for whom, which
// command, the paths it was given, what it came to and the exit code.

/// What one command was asked to do and what it came to.
class AuditRecord
{
public:
    AuditRecord(std::string command, std::vector<std::string> paths);

    /// Adds |value| to the count |name| of the outcome; a new count goes
    /// after those added before.
    void addCount(const std::string& name, long long value);

    /// One line: user=USER command=COMMAND paths=["...",...] NAME=VALUE...
    /// exit=CODE; user and paths as JSON strings (escaped by the rule of
    /// Escape.h, so valid JSON whatever their bytes), and only as many as fit in a record
    /// of kMaxLength bytes (the rest counted as more-paths=N).
    std::string format(const std::string& user, int exitCode) const;

    static constexpr size_t kMaxLength = 960;

private:
    std::string command;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, long long>> counts;
};

/// Writes |record| to the system log, for the caller's user |user| (the
/// account main found: SUDO_USER, else the console's owner; empty for
/// neither, written "unknown"). Failures are silent: the log is no part of
/// the command's outcome.
void writeAuditRecord(const AuditRecord& record, const std::string& user, int exitCode);
