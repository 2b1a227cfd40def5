#pragma once

#include <string>

// Rule: a product name is one name. It is joined into paths (the NKS
// folders, the service-center file), so it must be exactly one component:
// not empty, not "." or "..", without '/', NUL or any control character,
// and short enough that NAME.xml is at most 255 bytes.
// Checked for every product of a command before the first one changes
// anything.

/// Why |name| is not one name, in words; empty when it is.
std::string findProductNameFault(const std::string& name);

/// Throws CommandError (kExitError) naming |name| when it is not one name.
void requireProductName(const std::string& name);
