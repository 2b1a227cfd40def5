#pragma once

#include "Move.h"

#include <climits>
#include <cstddef>
#include <string>

// Rule: a product is bounded before its first change. Its parts, as the
// plan's walks found them, are refused (CommandError, kExitError) when a
// part is deeper than kMaxProductDepth levels of folders, when a path would
// be longer than the platform allows at its destination (PATH_MAX bytes
// with the terminating NUL: 1024 on macOS, 4096 on Linux), or when the
// product has more than kMaxProductEntries entries (files, links and
// folders). Lengths are summed along the tree, never spelled out: the check
// costs memory for the entries, not for their paths.

constexpr int kMaxProductDepth = 256;
constexpr std::size_t kMaxProductEntries = 1000000;
constexpr std::size_t kMaxPlacedPathBytes = PATH_MAX - 1;

struct ProductLimits
{
    int depth = kMaxProductDepth;
    std::size_t entries = kMaxProductEntries;
    std::size_t pathBytes = kMaxPlacedPathBytes;
};

/// The bounds of one product's install, part by part.
class ProductBounds
{
public:
    explicit ProductBounds(std::string product, ProductLimits limits = {});

    /// Counts |files| (a move's walk) going to |destination| and throws when
    /// the product goes beyond a limit.
    void add(const MoveList& files, const std::string& destination);

private:
    std::string product;
    ProductLimits limits;
    std::size_t entries = 0;
};
