#pragma once

// Rule: descriptors 0, 1 and 2 are always open before the tool opens
// anything. A caller that starts the tool with one of them closed (2>&-)
// would otherwise have the next file the tool opens take that number: the
// journal would become standard error, and error lines would be written
// into it.

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (0 for
/// reading, 1 and 2 for writing). Returns false when one of them could not
/// be opened; the tool cannot then promise to keep its files apart from its
/// output, and ends. Call it as the first thing in main.
bool openMissingStandardStreams() noexcept;
