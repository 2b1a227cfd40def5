/*
 * Runs real commands and checks what comes back: their collected output, their raw wait status, or
 * what reaches the test's own output streams. Small scope guards swap a descriptor or an
 * environment variable and put it back on destruction, so a test reads a captured file or checks a
 * result after the guard's block has ended. Programs are started by argument list, and most cases
 * use the shell or printf as a command whose output is known exactly.
 */
#include "ProcessRunner.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Sends the test process's own standard error to a file while alive, so that
// a test can see what a started command wrote there.
class StandardErrorCapture
{
public:
    explicit StandardErrorCapture(const std::filesystem::path& file)
    {
        // The duplicate keeps the original stream open while descriptor 2 points to the file; the
        // destructor needs it to switch back.
        saved = dup(STDERR_FILENO);
        // O_TRUNC starts every capture with an empty file, so a path can be used again within a
        // test.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StandardErrorCapture()
    {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    // A copy would restore the stream and close the saved descriptor a second time.
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

private:
    int saved;
};

// Sets an environment variable for the test's lifetime.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* variableName, const std::string& value) : name(variableName)
    {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        // wasSet tells a variable that was unset from one that was set but empty.
        if (const char* old = std::getenv(name))
            previous = old;
        else
            wasSet = false;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (wasSet)
            setenv(name, previous.c_str(), 1);
        else
            unsetenv(name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; a string literal does.
    const char* name;
    std::string previous;
    bool wasSet = true;
};
} // namespace

TEST(RunProgramForOutput, ReturnsTheWholeOutputUnchanged)
{
    // The 300 lines make 7690 bytes: 23 for each line's fixed text and line end, plus 790 digits.
    // Output of this size must arrive complete and in order.
    std::string manyLines;
    for (int i = 0; i < 300; ++i)
        manyLines += "line " + std::to_string(i) + " of a long output\n";
    EXPECT_EQ(runProgramForOutput(CommandLine{"/bin/sh", "-c",
                             "i=0; while [ $i -lt 300 ]; do echo \"line $i of a long output\"; "
                             "i=$((i+1)); done"}),
              manyLines);

    const std::string longLine(1000, 'x');
    EXPECT_EQ(runProgramForOutput(CommandLine{"printf", "%s", longLine}), longLine);
    // Line ends are neither added nor trimmed, unlike in a shell's command substitution. The
    // doubled backslashes below leave it to printf to produce the line end.
    EXPECT_EQ(runProgramForOutput(CommandLine{"printf", "no line end"}), "no line end");
    EXPECT_EQ(runProgramForOutput(CommandLine{"printf", "line end\\n"}), "line end\n");
    EXPECT_EQ(runProgramForOutput(CommandLine{"printf", "\\n\\n"}), "\n\n");
}

// A command that fails silently, one that cannot be started and an empty command line all give the
// same empty text, so a caller cannot tell them apart by the result.
TEST(RunProgramForOutput, IsEmptyWithoutOutputOrWithoutProgram)
{
    EXPECT_EQ(runProgramForOutput(CommandLine{"true"}), "");
    EXPECT_EQ(runProgramForOutput(CommandLine{"false"}), "");
    EXPECT_EQ(runProgramForOutput(CommandLine{"stowhand-no-such-program"}), "");
    EXPECT_EQ(runProgramForOutput(CommandLine{"/nonexistent/stowhand-no-such-program"}), "");
    EXPECT_EQ(runProgramForOutput(CommandLine{}), "");
}

TEST(RunProgramForOutput, PassesEveryArgumentAsItIs)
{
    // Each text holds something a shell would split, expand, run or drop if the arguments were
    // joined into one command string.
    const char* const arguments[] = {
        "/Users/Shared/NI Resources",
        "say \"hello\" and 'bye'",
        "$HOME ${PATH} $(id) `id`",
        "a; touch /tmp/stowhand-should-not-exist; b",
        "two\nlines",
        "* ? [a-z] ~ > < | &",
        "",
    };
    // After the script, "sh" becomes $0 and the argument $1, so $# is 1. The empty argument must
    // give "1||": it is passed on, not left out.
    for (const char* argument : arguments)
    {
        // The script prints how many arguments it got, then each one.
        EXPECT_EQ(runProgramForOutput(CommandLine{"/bin/sh", "-c", "printf '%s|' \"$#\" \"$@\"", "sh", argument}),
                  std::string("1|") + argument + "|")
            << argument;
    }
    // Would exist if a shell had run the argument with the semicolons.
    EXPECT_FALSE(std::filesystem::exists("/tmp/stowhand-should-not-exist"));
}

TEST(RunProgramForOutput, ChainStopsAtTheFirstFailingCommand)
{
    const CommandLine first = {"printf", "first "};
    const CommandLine second = {"printf", "second "};
    // Prints before it fails: its own output is kept, and only the commands after it are left out.
    // A program that cannot be started or is killed by a signal ends the chain in the same way.
    const CommandLine failing = {"/bin/sh", "-c", "printf 'failing '; exit 3"};
    EXPECT_EQ(runProgramForOutput(std::vector<CommandLine>{first, second}), "first second ");
    EXPECT_EQ(runProgramForOutput(std::vector<CommandLine>{first, failing, second}), "first failing ");
    EXPECT_EQ(runProgramForOutput(std::vector<CommandLine>{failing, first}), "failing ");
    EXPECT_EQ(runProgramForOutput(std::vector<CommandLine>{{"stowhand-no-such-program"}, first}), "");
    EXPECT_EQ(runProgramForOutput(std::vector<CommandLine>{{"/bin/sh", "-c", "kill -9 $$"}, first}), "");
    EXPECT_EQ(runProgramForOutput(std::vector<CommandLine>{}), "");
}

TEST(RunProgramForOutput, DiscardsStandardErrorOnlyWhenAsked)
{
    ScopedTempDir temp;
    const auto errors = temp / "stderr";
    const CommandLine noisy = {"/bin/sh", "-c", "echo out; echo err >&2"};
    {
        // The captured file must stay empty for a single command and for each command of a chain.
        StandardErrorCapture capture(errors);
        EXPECT_EQ(runProgramForOutput(noisy, StandardError::Discard), "out\n");
        EXPECT_EQ(runProgramForOutput(std::vector<CommandLine>{noisy, noisy}, StandardError::Discard),
                  "out\nout\n");
    }
    EXPECT_EQ(readFile(errors), "");
    {
        // Without the argument, the command's errors go to the caller's own standard error.
        StandardErrorCapture capture(errors);
        EXPECT_EQ(runProgramForOutput(noisy), "out\n");
    }
    EXPECT_EQ(readFile(errors), "err\n");
}

TEST(RunProgramForOutput, IgnoresTheCallersSearchPath)
{
    ScopedTempDir temp;
    const auto fake = temp / "printf";
    writeFile(fake, "#!/bin/sh\necho fake\n");
    // Without the execute bit a path search would pass over the fake, and the test would prove
    // nothing.
    chmod(fake.c_str(), 0755);
    ScopedEnvironment path("PATH", temp.path().string() + ":/usr/bin:/bin");

    EXPECT_EQ(runProgramForOutput(CommandLine{"printf", "real"}), "real");
    // The started program sees the fixed search path, not the caller's.
    EXPECT_EQ(runProgramForOutput(CommandLine{"/bin/sh", "-c", "printf '%s' \"$PATH\""}),
              std::string(kCommandSearchPath));
    EXPECT_EQ(runProgramForOutput(CommandLine{"/bin/sh", "-c", "printf real"}), "real");
}

// A wait status carries the exit code in its second byte, so exit 3 reads as 768. A program that
// could not be started gives -1.
TEST(RunProgram, ReturnsTheRawWaitStatus)
{
    EXPECT_EQ(runProgram({"true"}), 0);
    EXPECT_EQ(runProgram({"/bin/sh", "-c", "exit 3"}), 3 * 256);
    EXPECT_EQ(runProgram({"stowhand-no-such-program"}), -1);
}

namespace
{
// Puts |file| (or a pipe nobody reads, for an empty path) in place of one of
// the test process's own descriptors while alive.
class DescriptorRedirect
{
public:
    DescriptorRedirect(int descriptor, const std::filesystem::path& file) : target(descriptor)
    {
        saved = dup(target);
        int replacement = -1;
        if (file.empty())
        {
            int ends[2];
            if (pipe(ends) == 0)
            {
                // With the read end closed, each write to the pipe fails with EPIPE, or raises
                // SIGPIPE where that is not ignored.
                close(ends[0]);
                replacement = ends[1];
            }
        }
        else
        {
            replacement = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        dup2(replacement, target);
        close(replacement);
    }
    ~DescriptorRedirect()
    {
        dup2(saved, target);
        close(saved);
    }
    DescriptorRedirect(const DescriptorRedirect&) = delete;
    DescriptorRedirect& operator=(const DescriptorRedirect&) = delete;

private:
    int target;
    int saved;
};
} // namespace

TEST(RunProgramForwardingOutput, ForwardsBothStreamsAndFiltersOutputLines)
{
    ScopedTempDir folder;
    // Neither a normal exit nor a failed start gives -2, so a status that was never set stands
    // out.
    int status = -2;
    {
        // The inner block restores both streams before the checks, whose failure reports would
        // otherwise go into the captured files.
        const DescriptorRedirect output(STDOUT_FILENO, folder / "out");
        const DescriptorRedirect errors(STDERR_FILENO, folder / "err");
        status = runProgramForwardingOutput(
            {"/bin/sh", "-c", "printf 'a\\nb\\n'; printf 'err\\n' >&2; printf 'last'; exit 4"},
            [](const std::string& line) { return "> " + line; });
    }
    EXPECT_EQ(status, 4 * 256);
    // The filter runs for each line of standard output, also for "last", which gains no line end;
    // standard error passes unfiltered.
    EXPECT_EQ(readFile(folder / "out"), "> a\n> b\n> last");
    EXPECT_EQ(readFile(folder / "err"), "err\n");

    {
        const DescriptorRedirect output(STDOUT_FILENO, folder / "out");
        status = runProgramForwardingOutput({"/bin/sh", "-c", "printf 'no line end'"});
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(folder / "out"), "no line end");
    EXPECT_EQ(runProgramForwardingOutput({"stowhand-no-such-program"}), -1);
}

// Without a reader the command's writes would fail, and most programs end
// at the first (SIGPIPE): the tool drains and drops the output instead.
TEST(RunProgramForwardingOutput, CommandOutlivesAReaderThatWentAway)
{
    ScopedTempDir folder;
    const std::string marker = (folder / "finished").string();
    int status = -2;
    // As in the tool, whose own writes then fail instead of ending it.
    void (*previousHandler)(int) = signal(SIGPIPE, SIG_IGN);
    {
        const DescriptorRedirect output(STDOUT_FILENO, {});
        const DescriptorRedirect errors(STDERR_FILENO, {});
        // Three million bytes per stream far exceed a pipe's usual capacity, so the command would
        // block if nobody drained them. The && chain writes the marker only after both heads have
        // succeeded.
        status = runProgramForwardingOutput(
            {"/bin/sh", "-c",
             "head -c 3000000 /dev/zero && head -c 3000000 /dev/zero >&2 && echo done >\"$1\"", "sh",
             marker});
    }
    signal(SIGPIPE, previousHandler);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(marker), "done\n");
}
