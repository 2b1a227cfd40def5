#pragma once

#include "Move.h"

#include <string>
#include <vector>

// What a plug-in bundle may hold.
//
// Rule: every entry directly inside a plug-in format's folder of the
// product (VST, VST3, AU, AAX) is a bundle, and a symbolic link inside one
// stays inside it: relative, any ".." only at its start and never climbing
// above the bundle, so that nothing a host loads from root's bundle is
// a user's file elsewhere (each link of a bundle keeping to it, links
// through links keep to it too). A link that is itself the entry of the
// format folder stays inside that folder. A bundle with any other link is
// refused while the plan walks the product, before anything changes.

/// Whether the link |text| at |relative| (its names below the format
/// folder, the bundle's first) stays inside its bundle.
bool staysInsideBundle(const std::vector<std::string>& relative, const std::string& text);

/// |rules| of a move of the format folder |formatFolder| that end the
/// install (exit 1, naming the link) at a link leaving its bundle.
MoveRules keepLinksInsideBundles(MoveRules rules, const std::string& formatFolder);
