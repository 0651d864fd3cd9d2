#pragma once
// The cloud client's error, with the French text the user reads.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "recorder_core/variant_of.hpp"

namespace recorder_cloud {

struct CloudErrorCases {
    // "Korvala injoignable : {}" — the transport's description of the failure.
    struct Network {
        std::string text;
        friend bool operator==(const Network&, const Network&) = default;
    };
    // "non connecté à Korvala" — the service answered 401.
    struct NotLoggedIn {
        friend bool operator==(const NotLoggedIn&, const NotLoggedIn&) = default;
    };
    // "refusé par Korvala ({status}) : {message}"; status 0 for the worker's own refusals.
    struct Rejected {
        std::string message;
        std::uint16_t status = 0;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // "réponse inattendue de Korvala : {}" — the reader's description of an unreadable reply.
    struct Unexpected {
        std::string text;
        friend bool operator==(const Unexpected&, const Unexpected&) = default;
    };
    // "connexion annulée : {}"
    struct Cancelled {
        std::string reason;
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    // "trousseau : {}"
    struct KeyStore {
        std::string text;
        friend bool operator==(const KeyStore&, const KeyStore&) = default;
    };
    // "upload : {}"
    struct Upload {
        std::string text;
        friend bool operator==(const Upload&, const Upload&) = default;
    };
    // "fichier : {}" — the system error's own text.
    struct Io {
        std::string text;
        friend bool operator==(const Io&, const Io&) = default;
    };

    using Variant = std::variant<Network, NotLoggedIn, Rejected, Unexpected, Cancelled, KeyStore, Upload, Io>;
};

class CloudError : public recorder_core::VariantOf<CloudErrorCases> {
public:
    using VariantOf::VariantOf;

    static CloudError io(std::error_code code) { return Io{code.message()}; }
    // From an errno value.
    static CloudError io_errno(int err) { return io(std::error_code(err, std::system_category())); }

    std::string display() const;
};

}  // namespace recorder_cloud
