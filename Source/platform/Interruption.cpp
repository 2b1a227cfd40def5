/*
 * A handler stores the signal's number in one flag, which checkForInterruption turns into an
 * exception and isInterrupted merely reports. Nothing here clears the flag, so once a signal has
 * arrived every later check sees it.
 */
#include "Interruption.h"

#include <csignal>
#include <string>

namespace
{
volatile std::sig_atomic_t receivedSignal = 0;

extern "C" void noteSignal(int signalNumber)
{
    // A signal handler may store to a volatile sig_atomic_t but must not throw, so the throwing
    // waits for checkForInterruption.
    receivedSignal = signalNumber;
}

// No SA_RESTART: a blocking call returns EINTR, so its loop gets to check.
void setHandler(int signalNumber, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signalNumber, &action, nullptr);
}
} // namespace

InterruptedError::InterruptedError(int signalNumber)
    : std::runtime_error("Interrupted by signal " + std::to_string(signalNumber))
{
}

void installInterruptionHandlers()
{
    setHandler(SIGPIPE, SIG_IGN);
    setHandler(SIGTERM, noteSignal);
    setHandler(SIGHUP, noteSignal);
    setHandler(SIGINT, noteSignal);
}

void checkForInterruption()
{
    if (receivedSignal != 0)
        throw InterruptedError(receivedSignal);
}

bool isInterrupted()
{
    return receivedSignal != 0;
}

InteractiveSignalsIgnored::InteractiveSignalsIgnored()
{
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Saves the action in force, so that the destructor restores exactly that, be it noteSignal or
    // a default.
    sigaction(SIGINT, &ignore, &savedInterrupt);
    sigaction(SIGQUIT, &ignore, &savedQuit);
}

InteractiveSignalsIgnored::~InteractiveSignalsIgnored()
{
    sigaction(SIGINT, &savedInterrupt, nullptr);
    sigaction(SIGQUIT, &savedQuit, nullptr);
}
