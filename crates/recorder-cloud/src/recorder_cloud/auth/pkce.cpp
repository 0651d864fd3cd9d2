/*
 * Draws random bytes for the sign-in's verifier and state and derives the PKCE code challenge from
 * a verifier.
 */
#include "recorder_cloud/auth/pkce.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "recorder_cloud/base64.hpp"
#include "recorder_core/log.hpp"

namespace recorder_cloud::auth {

std::string random_base64url(std::size_t count) {
    static constexpr std::size_t MAX_PER_CALL = 256;
    std::string bytes(count, '\0');
    // getentropy fills at most 256 bytes per call, so larger counts are read in slices; the 32 and
    // 24 byte draws take one call each.
    for (std::size_t at = 0; at < count; at += MAX_PER_CALL) {
        const std::size_t n = std::min(MAX_PER_CALL, count - at);
        if (::getentropy(bytes.data() + at, n) != 0) {
            static constexpr const char* MESSAGE = "générateur aléatoire du système indisponible";
            recorder_core::log::error("recorder_cloud::auth", MESSAGE);
            std::fprintf(stderr, "%s\n", MESSAGE);
            std::abort();
        }
    }
    return base64url(bytes);
}

std::string code_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A SHA-256 digest is 32 bytes, so length is 32 and the result is 43 characters.
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace recorder_cloud::auth
