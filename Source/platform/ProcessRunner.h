#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Starts platform tools directly, never through a shell: every argument
// reaches the program exactly as given. A program name without a "/" is
// looked up on kCommandSearchPath only, and the child's PATH is set to it,
// so the caller's environment cannot choose which program runs.

constexpr const char* kCommandSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";

/// A program name followed by its arguments.
using CommandLine = std::vector<std::string>;

enum class StandardError { Inherit, Discard };

/// Runs |command| to its end and returns everything it wrote to standard
/// output; empty text when it wrote nothing or could not be started.
std::string runProgramForOutput(const CommandLine& command,
                          StandardError standardError = StandardError::Inherit);

/// Runs |chain| one command after another while each exits with status 0,
/// collecting the standard output of all of them.
std::string runProgramForOutput(const std::vector<CommandLine>& chain,
                          StandardError standardError = StandardError::Inherit);

/// Runs |command| with the tool's own standard streams and returns its raw
/// wait status as system(3) would: exit status n gives n * 256, and -1 means
/// no process could be started.
int runProgram(const CommandLine& command);

/// Gets one line of a program's standard output (with its line end, when it
/// has one) and returns the text to write in its place.
using OutputLineFilter = std::function<std::string(const std::string& line)>;

/// Runs |command| with its standard output and error on pipes that the tool
/// drains and forwards to its own, standard output line by line through
/// |filterOutputLine| when one is given. A reader of the tool's output that
/// went away stops the forwarding, never the program: it runs to its end and
/// its output is read and dropped. Returns the raw wait status as runProgram
/// does. |started|, when given, is told the started program's process id.
int runProgramForwardingOutput(const CommandLine& command,
                               const OutputLineFilter& filterOutputLine = {},
                               const std::function<void(pid_t)>& started = {});
