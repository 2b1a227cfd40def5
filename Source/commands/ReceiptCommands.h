#pragma once

class ArgumentList;
struct RunContext;

// The commands on the receipts that product installs leave (see Receipts.h):
// list them, verify a product against its receipt, remove a product by it.
// Each throws CommandError (with its exit code) for a missing receipt or one
// naming paths outside the product's destinations, and FileSystemError for
// a receipt that cannot be read or trusted; no receipt path is acted on
// unless it lies below one of the product's destinations and is reached
// without following a link.

/// "--list-products": one line per receipt, or with "--json" one document.
void runListProductsCommand(const ArgumentList& arguments, int& runResultCode);

/// "--verify-product NAME": one line per problem and a summary; sets
/// kExitProductNotWhole when there is a problem. Changes nothing.
void runVerifyProductCommand(const ArgumentList& arguments, int& runResultCode);

/// "--uninstall-product NAME": removes what the receipt names and is still
/// as placed, then the receipt. Entries of the caller's user (the user a
/// hand-over names, |context|) may be removed too.
void runUninstallProductCommand(const ArgumentList& arguments, int& runResultCode,
                                RunContext& context);

/// Whether the command line asks for the listing as JSON, which is then the
/// whole of standard output (no banner).
bool isJsonListing(const ArgumentList& arguments);
