#include "recorder_cloud/error.hpp"

#include <fmt/format.h>

namespace recorder_cloud {
using recorder_core::Overloaded;

std::string CloudError::display() const {
    return visit(
        Overloaded{
            [](const Network& e) { return fmt::format("Korvala injoignable : {}", e.text); },
            [](const NotLoggedIn&) { return std::string("non connecté à Korvala"); },
            [](const Rejected& e) { return fmt::format("refusé par Korvala ({}) : {}", e.status, e.message); },
            [](const Unexpected& e) { return fmt::format("réponse inattendue de Korvala : {}", e.text); },
            [](const Cancelled& e) { return fmt::format("connexion annulée : {}", e.reason); },
            [](const KeyStore& e) { return fmt::format("trousseau : {}", e.text); },
            [](const Upload& e) { return fmt::format("upload : {}", e.text); },
            [](const Io& e) { return fmt::format("fichier : {}", e.text); },
        });
}

}  // namespace recorder_cloud
