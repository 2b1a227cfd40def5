#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

// Progress lines for a caller that asked for them (--progress).
//
// Rule: without --progress nothing here writes anything or asks the clock:
// every call is a test of one pointer. With it, each line is "progress: "
// and one JSON object on standard output, at most one every kMinimumInterval
// while a command works, plus the first line of each command at once and
// its last line, with the outcome, always. Names in it are escaped by the
// rule of Escape.h. Counts come from the walks the
// commands make anyway; a total that is not known is left out.
//
//   progress: {"command":"install-products","phase":"copy","product":"Alpha Keys",
//              "item":"/Users/Shared/Content/a.blob","filesDone":12,"filesTotal":40,
//              "bytesDone":1048576,"bytesTotal":8388608}
//   progress: {"command":"install-products","phase":"end","outcome":"success","exitCode":0,
//              "filesDone":40,"filesTotal":40,"bytesDone":8388608,"bytesTotal":8388608}

class ProgressReporter
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kMinimumInterval{100};

    explicit ProgressReporter(std::ostream& out, Clock clock = &std::chrono::steady_clock::now);

    /// A command starts: counts and totals are cleared and its first line
    /// is written at once.
    void beginCommand(const std::string& command);
    /// The phase ("delete", "move", "copy", "hand-over", "check-signature",
    /// "install", ...) and the item being worked on.
    void setItem(const std::string& phase, const std::string& item);
    /// A line at once, due or not, for |phase| and |item|: a state the
    /// caller must learn of before anything else happens ("waiting").
    void announce(const std::string& phase, const std::string& item);
    /// The product being installed (install-products only); empty for none.
    void setProduct(const std::string& product);
    /// Totals from a walk; -1 leaves a total unknown.
    void addTotals(std::int64_t files, std::int64_t bytes);
    void addFilesDone(std::int64_t files);
    void addBytesDone(std::int64_t bytes);
    /// Whether a line would be written now: a caller whose item costs
    /// something to name names it only then (else it calls count()).
    bool isDue() const { return clock() - lastLine >= kMinimumInterval; }
    /// |files| and |bytes| more done, no line written.
    void count(std::int64_t files, std::int64_t bytes)
    {
        filesDone += files;
        bytesDone += bytes;
    }
    /// |files| and |bytes| more done, at |item| in |phase|: one step of work.
    void advance(const std::string& phase, const std::string& item, std::int64_t files,
                 std::int64_t bytes);
    /// The command's last line: "phase":"end", its outcome ("success",
    /// "failure", "dry-run") and exit code, and the error's message if any.
    void endCommand(const std::string& outcome, int exitCode, const std::string& message = {});

private:
    void writeWhenDue();
    void write(const std::string& extra);

    std::ostream& out;
    Clock clock;
    std::chrono::steady_clock::time_point lastLine{};
    std::string command;
    std::string phase;
    std::string product;
    std::string item;
    std::int64_t filesDone = 0;
    std::int64_t filesTotal = -1;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = -1;
};

// Shorthands for the commands, given the run's reporter (RunContext::progress):
// nothing when no progress was asked.
inline void reportProgressItem(ProgressReporter* progress, const std::string& phase,
                               const std::string& item)
{
    if (progress != nullptr)
        progress->setItem(phase, item);
}
inline void reportProgress(ProgressReporter* progress, const std::string& phase,
                           const std::string& item, std::int64_t files, std::int64_t bytes = 0)
{
    if (progress != nullptr)
        progress->advance(phase, item, files, bytes);
}
