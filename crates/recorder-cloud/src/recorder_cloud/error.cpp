/*
 * Turns each case of the cloud error into the single French line shown to the user, with one
 * formatting rule per case. Only refusals need extra work: a message that starts with the
 * service's key prefix is looked up in a fixed table of sentences, and any other message is shown
 * as it came.
 */
#include "recorder_cloud/error.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>

namespace recorder_cloud {
using recorder_core::Overloaded;

namespace {

// The service names its refusals by key; the player reads a sentence. An unknown key says only
// that the request was refused.
std::string refusal_text(const std::string& message) {
    // A message without the "errors." prefix is shown exactly as given.
    if (!message.starts_with("errors.")) return message;
    // Built once on the first call and shared by later calls; several keys map to the same
    // sentence.
    static const std::map<std::string, std::string, std::less<>> TEXTS = {
        {"errors.sessionNotFound", "aucune session ne porte ce code d'invitation"},
        {"errors.sessionLocked", "la session n'accepte plus de joueurs"},
        {"errors.sessionClosed", "la session est fermée"},
        {"errors.sessionNotInLobby", "la session n'est pas dans le salon"},
        {"errors.sessionNotRecording", "aucune prise n'est en cours"},
        {"errors.sessionNotStopped", "la prise n'est pas arrêtée"},
        {"errors.noRunningTake", "aucune prise n'est en cours"},
        {"errors.notHost", "seul l'hôte peut le faire"},
        {"errors.notInSession", "vous ne faites pas partie de la session"},
        {"errors.titleRequired", "un titre est requis"},
        {"errors.unknownGame", "jeu inconnu"},
        {"errors.uploadNotFound", "envoi introuvable"},
        {"errors.notYourUpload", "cet envoi appartient à un autre joueur"},
        {"errors.invalidUploadStatus", "état d'envoi invalide"},
        {"errors.videoNotUploaded", "la vidéo n'est pas encore envoyée"},
        {"errors.invalidMarker", "marqueur invalide"},
        {"errors.invalidBody", "demande mal formée"},
        {"errors.invalidLimit", "demande mal formée"},
        {"errors.unauthorized", "accès refusé"},
        {"errors.notFound", "introuvable"},
        {"errors.unavailable", "service indisponible"},
        {"errors.internal", "erreur interne du service"},
        {"errors.bugReportsUnavailable", "les signalements ne sont pas encore activés"},
    };
    if (const auto found = TEXTS.find(message); found != TEXTS.end()) return found->second;
    // A prefixed key missing from the table, such as "errors.somethingNew", shows this generic
    // refusal instead of the raw key.
    return "demande refusée";
}

}  // namespace

std::string CloudError::display() const {
    // There is one lambda per case of the variant. A refusal prints its numeric status before its
    // translated message, so status 403 with "errors.notHost" reads "refusé par Korvala (403) :
    // seul l'hôte peut le faire".
    return visit(
        Overloaded{
            [](const Network& e) { return fmt::format("Korvala injoignable : {}", e.text); },
            [](const NotLoggedIn&) { return std::string("non connecté à Korvala"); },
            [](const Rejected& e) { return fmt::format("refusé par Korvala ({}) : {}", e.status, refusal_text(e.message)); },
            [](const Unexpected& e) { return fmt::format("réponse inattendue de Korvala : {}", e.text); },
            [](const Cancelled& e) { return fmt::format("connexion annulée : {}", e.reason); },
            [](const KeyStore& e) { return fmt::format("trousseau : {}", e.text); },
            [](const Upload& e) { return fmt::format("upload : {}", e.text); },
            [](const Io& e) { return fmt::format("fichier : {}", e.text); },
        });
}

}  // namespace recorder_cloud
