#pragma once

class ArgumentList;
struct RunContext;

/// The "--install-products" step: installs each folder/name pair in turn;
/// the files moved and copied and the entries handed over are counted into
/// the context's audit record as they happen (moved=, copied=, handed-over=).
void runInstallProductsCommand(const ArgumentList& arguments, int& runResultCode,
                               RunContext& context);
