#pragma once

#include <string>

// SHA-256 from the platform's library (CommonCrypto on macOS, OpenSSL's
// libcrypto elsewhere), never a hash of our own.

/// The SHA-256 digest of |bytes| as 64 lowercase hex digits.
std::string computeSha256Hex(const std::string& bytes);
