#pragma once

#include <string>

// Looking before doing (--dry-run).
//
// Rule: a dry run walks and decides exactly as a real run does; where the
// real run would change something (remove, create, move, copy, hand over,
// start a platform tool other than the signature check) it writes one line
// instead, "dry-run: " and the action, and changes nothing outside its own
// temporary folder. Whether a run is dry is RunContext::dryRun.

/// Writes the plan line "dry-run: |action|" on standard output.
void printPlannedAction(const std::string& action);

/// |path| in single quotes and escaped (Escape.h), as the tool's messages
/// show paths.
std::string quotePath(const std::string& path);
