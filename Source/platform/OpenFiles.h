#pragma once

#include <cstddef>

// How many descriptors the process may hold open.
//
// Rule: the tool works through descriptors of folders, never their paths,
// and a move holds several at once (the folders it stands in, the sources
// of a batch of copies waiting for their sync, the folders its walk found).
// The open-file limit a process starts with is small on macOS (256), so the
// tool raises its own soft limit once, at its start, to kWantedOpenFiles
// (never above the hard limit, and never lowering it), and every part that
// holds descriptors sizes its holdings by getOpenFileLimit(): whatever the
// limit turns out to be, a move never fails for want of a descriptor.

/// The soft limit the tool asks for: far above what the defaults give,
/// low enough for any program it starts (they inherit it).
constexpr std::size_t kWantedOpenFiles = 4096;

/// Raises the soft open-file limit towards kWantedOpenFiles, as far as the
/// hard limit (and on macOS OPEN_MAX) allows; never lowers it.
void raiseOpenFileLimit();

/// The soft open-file limit now (a large number when there is none).
std::size_t getOpenFileLimit();
