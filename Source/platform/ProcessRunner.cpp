#include "ProcessRunner.h"

#include "FileDescriptor.h"
#include "Interruption.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
constexpr int kNoProcess = -1;

// The full path of |program| on the fixed search path, or empty text.
std::string findProgram(const std::string& program)
{
    if (program.empty())
        return {};
    if (program.find('/') != std::string::npos)
        return program;
    const std::string searchPath = kCommandSearchPath;
    std::string::size_type start = 0;
    while (start <= searchPath.size())
    {
        auto end = searchPath.find(':', start);
        if (end == std::string::npos)
            end = searchPath.size();
        const std::string candidate = searchPath.substr(start, end - start) + "/" + program;
        // A folder of that name is executable too; only a program counts.
        struct stat status{};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)
            && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// The inherited environment with PATH replaced by the fixed search path, so
// that a started tool which itself starts programs (find -exec) does not
// take them from the caller's PATH either.
std::vector<std::string> makeChildEnvironment()
{
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "PATH=", 5) != 0)
            variables.emplace_back(*entry);
    variables.emplace_back(std::string("PATH=") + kCommandSearchPath);
    return variables;
}

std::vector<char*> makePointerArray(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

class FileActions
{
public:
    FileActions() { valid = posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions()
    {
        if (valid)
            posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool valid = false;
    posix_spawn_file_actions_t actions{};
};

class Pipe
{
public:
    Pipe()
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        readEnd = ends[0];
        writeEnd = ends[1];
        fcntl(readEnd, F_SETFD, FD_CLOEXEC);
        fcntl(writeEnd, F_SETFD, FD_CLOEXEC);
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void closeRead()
    {
        if (readEnd >= 0)
            close(readEnd);
        readEnd = -1;
    }
    void closeWrite()
    {
        if (writeEnd >= 0)
            close(writeEnd);
        writeEnd = -1;
    }

    int readEnd = -1;
    int writeEnd = -1;
};

// Starts |command|; returns its process id, or -1 when it cannot be started.
// The child starts with the signals that the tool ignores or catches back at
// their defaults, and none blocked.
class SpawnAttributes
{
public:
    SpawnAttributes()
    {
        if (posix_spawnattr_init(&attributes) != 0)
            return;
        initialised = true;
        sigset_t defaults;
        sigset_t none;
        sigemptyset(&defaults);
        for (int signalNumber : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
            sigaddset(&defaults, signalNumber);
        sigemptyset(&none);
        valid = posix_spawnattr_setsigdefault(&attributes, &defaults) == 0
                && posix_spawnattr_setsigmask(&attributes, &none) == 0
                && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)
                       == 0;
    }
    ~SpawnAttributes()
    {
        if (initialised)
            posix_spawnattr_destroy(&attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    bool valid = false;
    posix_spawnattr_t attributes{};

private:
    bool initialised = false;
};

pid_t spawnCommand(const CommandLine& command, const posix_spawn_file_actions_t* actions)
{
    if (command.empty())
        return kNoProcess;
    const std::string program = findProgram(command.front());
    if (program.empty())
        return kNoProcess;

    std::vector<std::string> arguments(command);
    auto argumentPointers = makePointerArray(arguments);
    auto environment = makeChildEnvironment();
    auto environmentPointers = makePointerArray(environment);

    SpawnAttributes spawnAttributes;
    if (!spawnAttributes.valid)
        return kNoProcess;
    pid_t child = kNoProcess;
    if (posix_spawn(&child, program.c_str(), actions, &spawnAttributes.attributes,
                    argumentPointers.data(),
                    environmentPointers.data())
        != 0)
        return kNoProcess;
    return child;
}

// Waits for |child|. Once the run is interrupted the child is asked to end
// too, and still waited for: nothing outlives the call that started it.
int waitForChild(pid_t child)
{
    int status = 0;
    bool passedOn = false;
    while (waitpid(child, &status, 0) < 0)
    {
        if (errno != EINTR)
            return kNoProcess;
        if (isInterrupted() && !passedOn)
        {
            kill(child, SIGTERM);
            passedOn = true;
        }
    }
    return status;
}

// Runs one command with its standard output appended to |output|; returns
// the wait status, or -1 when it could not be started.
int runCapturingOutput(const CommandLine& command, StandardError standardError,
                       std::string& output)
{
    Pipe pipe;
    FileActions files;
    if (pipe.readEnd < 0 || !files.valid)
        return kNoProcess;
    if (posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0
        || posix_spawn_file_actions_adddup2(&files.actions, pipe.writeEnd, STDOUT_FILENO) != 0
        || (standardError == StandardError::Discard
            && posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null",
                                                O_WRONLY, 0)
                   != 0))
        return kNoProcess;

    const pid_t child = spawnCommand(command, &files.actions);
    pipe.closeWrite();
    if (child == kNoProcess)
        return kNoProcess;

    char buffer[65536];
    for (;;)
    {
        const ssize_t count = read(pipe.readEnd, buffer, sizeof buffer);
        if (count > 0)
            output.append(buffer, static_cast<size_t>(count));
        else if (count == 0 || errno != EINTR)
            break;
        else if (isInterrupted())
            kill(child, SIGTERM); // the read goes on to the end of its output
    }
    pipe.closeRead();
    return waitForChild(child);
}
} // namespace

std::string runProgramForOutput(const CommandLine& command, StandardError standardError)
{
    std::string output;
    runCapturingOutput(command, standardError, output);
    return output;
}

std::string runProgramForOutput(const std::vector<CommandLine>& chain, StandardError standardError)
{
    std::string output;
    for (const auto& command : chain)
    {
        const int status = runCapturingOutput(command, standardError, output);
        if (status == kNoProcess || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            break;
    }
    return output;
}

int runProgram(const CommandLine& command)
{
    const pid_t child = spawnCommand(command, nullptr);
    if (child == kNoProcess)
        return kNoProcess;
    return waitForChild(child);
}

namespace
{
// One output stream of a started command on its way to the tool's own.
struct ForwardedStream
{
    int readEnd;
    int target;
    const OutputLineFilter* filter; ///< nullptr: bytes passed on as they come
    std::string pendingLine;
    bool targetGone = false;

    void write(const std::string& text)
    {
        // A reader that went away stops the forwarding, never the draining.
        if (!targetGone && !text.empty() && !writeAll(target, text.data(), text.size()))
            targetGone = true;
    }

    void pass(const char* data, size_t size)
    {
        if (filter == nullptr)
        {
            write(std::string(data, size));
            return;
        }
        pendingLine.append(data, size);
        std::string::size_type start = 0;
        for (auto end = pendingLine.find('\n'); end != std::string::npos;
             end = pendingLine.find('\n', start))
        {
            write((*filter)(pendingLine.substr(start, end + 1 - start)));
            start = end + 1;
        }
        pendingLine.erase(0, start);
    }

    void finish()
    {
        if (filter != nullptr && !pendingLine.empty())
            write((*filter)(pendingLine));
        pendingLine.clear();
    }

    // Reads what is there; false once the command's end is closed.
    bool drain()
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t count = read(readEnd, buffer, sizeof buffer);
            if (count > 0)
                pass(buffer, static_cast<size_t>(count));
            else if (count == 0)
                return false;
            else if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            else if (errno != EINTR)
                return false;
        }
    }
};

bool setNonBlocking(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}
} // namespace

int runProgramForwardingOutput(const CommandLine& command, const OutputLineFilter& filterOutputLine,
                               const std::function<void(pid_t)>& started)
{
    Pipe output;
    Pipe errors;
    FileActions files;
    if (output.readEnd < 0 || errors.readEnd < 0 || !files.valid
        || !setNonBlocking(output.readEnd) || !setNonBlocking(errors.readEnd)
        || posix_spawn_file_actions_adddup2(&files.actions, output.writeEnd, STDOUT_FILENO) != 0
        || posix_spawn_file_actions_adddup2(&files.actions, errors.writeEnd, STDERR_FILENO) != 0)
        return kNoProcess;

    const pid_t child = spawnCommand(command, &files.actions);
    output.closeWrite();
    errors.closeWrite();
    if (child == kNoProcess)
        return kNoProcess;
    if (started)
        started(child);

    ForwardedStream streams[] = {
        {output.readEnd, STDOUT_FILENO, filterOutputLine ? &filterOutputLine : nullptr, {}},
        {errors.readEnd, STDERR_FILENO, nullptr, {}},
    };
    bool open[] = {true, true};
    bool ended = false;
    bool passedOn = false;
    int status = 0;
    // Poll a little while the command runs, so that its end is seen even when
    // something it started keeps the pipes open; once it has ended, what it
    // wrote is read and the wait ends with the first empty poll.
    constexpr int kPollMilliseconds = 200;
    while (open[0] || open[1])
    {
        pollfd waiting[2];
        nfds_t count = 0;
        for (size_t index = 0; index < 2; ++index)
            if (open[index])
                waiting[count++] = {streams[index].readEnd, POLLIN, 0};
        const int ready = poll(waiting, count, ended ? 0 : kPollMilliseconds);
        if (isInterrupted() && !passedOn && !ended)
        {
            kill(child, SIGTERM);
            passedOn = true;
        }
        if (ready < 0 && errno != EINTR)
            break;
        for (size_t index = 0; index < 2; ++index)
            if (open[index])
                open[index] = streams[index].drain();
        if (ended && ready == 0)
            break;
        if (!ended)
        {
            const pid_t waited = waitpid(child, &status, WNOHANG);
            ended = waited == child || (waited < 0 && errno != EINTR);
            if (waited < 0 && errno != EINTR)
                status = kNoProcess;
        }
    }
    for (auto& stream : streams)
        stream.finish();
    return ended ? status : waitForChild(child);
}
