#pragma once

// Exit codes of the tool. Besides these, the install-package command
// returns the installer's raw wait status unchanged.
constexpr int kExitSuccess = 0;
constexpr int kExitError = 1;
constexpr int kExitPermissionDenied = 30;
constexpr int kExitNoSignature = 31;
constexpr int kExitNotAPackage = 32;
constexpr int kExitUntrustedSignature = 33;
// The receipt commands.
constexpr int kExitProductNotWhole = 40;
constexpr int kExitNoReceipt = 41;
constexpr int kExitUntrustedReceipt = 42;
