/*
 * Hashes bytes with SHA-256, through CommonCrypto on Apple systems and OpenSSL elsewhere, and
 * returns 64 lowercase hex digits.
 */
#include "Digest.h"

#include <stdexcept>

#ifdef __APPLE__
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
#endif

namespace
{
constexpr std::size_t kSha256Size = 32;
constexpr const char* kHexDigits = "0123456789abcdef";
} // namespace

std::string computeSha256Hex(const std::string& bytes)
{
    unsigned char digest[kSha256Size];
#ifdef __APPLE__
    CC_SHA256(bytes.data(), static_cast<CC_LONG>(bytes.size()), digest);
#else
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1
        || length != kSha256Size)
        throw std::runtime_error("SHA-256 failed");
#endif
    std::string hex;
    for (const unsigned char byte : digest)
    {
        // High half first and two digits for every byte, so 0x0A becomes "0a" and the text keeps
        // its fixed length.
        hex += kHexDigits[byte >> 4];
        hex += kHexDigits[byte & 0xF];
    }
    return hex;
}
