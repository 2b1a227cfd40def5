#pragma once

#include <signal.h>
#include <stdexcept>

// SIGTERM, SIGHUP and SIGINT do not kill the tool where it stands: they are noted,
// and the long loops and waits end the run at their next check, so that the
// scopes on the way out remove temporaries, private copies and the install
// indicator. SIGPIPE is ignored: a caller that stops reading does not stop
// a half-done installation.

/// The error that ends a run after SIGTERM, SIGHUP or SIGINT.
class InterruptedError : public std::runtime_error
{
public:
    explicit InterruptedError(int signalNumber);
};

/// Installs the handlers above; called once, first thing in main.
void installInterruptionHandlers();

/// Throws InterruptedError once SIGTERM, SIGHUP or SIGINT has arrived.
void checkForInterruption();

/// True once SIGTERM, SIGHUP or SIGINT has arrived (for loops that must finish
/// something before they throw, such as waiting for a child).
bool isInterrupted();

/// While alive, SIGINT and SIGQUIT are ignored, as system(3) ignores them
/// while its command runs: a Control-C meant for the installer must not
/// leave the tool's status files half done.
class InteractiveSignalsIgnored
{
public:
    InteractiveSignalsIgnored();
    ~InteractiveSignalsIgnored();
    InteractiveSignalsIgnored(const InteractiveSignalsIgnored&) = delete;
    InteractiveSignalsIgnored& operator=(const InteractiveSignalsIgnored&) = delete;

private:
    struct sigaction savedInterrupt{};
    struct sigaction savedQuit{};
};
