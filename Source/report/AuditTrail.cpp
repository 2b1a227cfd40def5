/*
 * Collects a command's paths and named counts, formats them as one line of bounded path list, and
 * sends that line to syslog. The counts keep the order in which they were first added.
 */
#include "AuditTrail.h"

#include "Escape.h"

#include <cstdio>
#include <syslog.h>

namespace
{
constexpr const char* kLogIdentity = "stowhand";
constexpr const char* kUnknownUser = "unknown";
} // namespace

AuditRecord::AuditRecord(std::string commandName, std::vector<std::string> namedPaths)
    : command(std::move(commandName)), paths(std::move(namedPaths))
{
}

void AuditRecord::addCount(const std::string& name, long long value)
{
    // A linear search instead of a map keeps the order of first use, which format then prints.
    for (auto& count : counts)
        if (count.first == name)
        {
            count.second += value;
            return;
        }
    counts.emplace_back(name, value);
}

std::string AuditRecord::format(const std::string& user, int exitCode) const
{
    // The tail is built first because its length decides how many paths fit.
    std::string tail;
    for (const auto& [name, value] : counts)
        tail += " " + name + "=" + std::to_string(value);
    tail += " exit=" + std::to_string(exitCode);

    const std::string head = "user=" + quoteJsonString(user) + " command=" + command + " paths=[";
    // Room for the tail and for the largest " more-paths=N" there can be.
    const std::string largestMore = " more-paths=" + std::to_string(paths.size());
    std::string list;
    size_t shown = 0;
    for (const auto& path : paths)
    {
        const std::string item = (shown == 0 ? "" : ",") + quoteJsonString(path);
        // The 1 is for the closing bracket. The first path that does not fit ends the list, even
        // if a later one is shorter; of 12 paths with 9 shown, the record says more-paths=3.
        if (head.size() + list.size() + item.size() + 1 + largestMore.size() + tail.size() > kMaxLength)
            break;
        list += item;
        ++shown;
    }
    std::string record = head + list + "]";
    if (shown < paths.size())
        record += " more-paths=" + std::to_string(paths.size() - shown);
    return record + tail;
}

void writeAuditRecord(const AuditRecord& record, const std::string& user, int exitCode)
{
    const std::string line = record.format(user.empty() ? kUnknownUser : user, exitCode);
    openlog(kLogIdentity, LOG_PID, LOG_AUTHPRIV);
    // The record goes through "%s" so that a percent sign in a path is not read as a format.
    syslog(LOG_AUTHPRIV | LOG_NOTICE, "%s", line.c_str());
    closelog();
}
