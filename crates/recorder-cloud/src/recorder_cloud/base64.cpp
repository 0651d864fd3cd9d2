/*
 * Encodes bytes as Base64 through OpenSSL and derives the URL-safe, unpadded form from that
 * result.
 */
#include "recorder_cloud/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace recorder_cloud {

std::string base64(std::string_view bytes) {
    // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes:
    // 32 bytes need 44 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

std::string base64url(std::string_view bytes) {
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

}  // namespace recorder_cloud
