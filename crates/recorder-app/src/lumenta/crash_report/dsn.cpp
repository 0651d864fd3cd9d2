#include "lumenta/crash_report/dsn.hpp"

#include <fmt/format.h>

#include "recorder_core/text.hpp"

namespace lumenta::crash_report {
using recorder_core::Err;

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Rejects ASCII characters other than letters, digits, '-', '.' and '_'; bytes of 0x80 and above
// pass unchecked.
bool valid_host_name(std::string_view host) {
    for (char c : host) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && static_cast<unsigned char>(c) < 0x80) return false;
    }
    return true;
}

// Accepts only hex digits, ':' and '.', and needs at least one character; it does not check the
// address layout.
bool valid_ipv6_literal(std::string_view inner) {
    if (inner.empty()) return false;
    for (char c : inner) {
        if (recorder_core::text::hex_value(c) < 0 && c != ':' && c != '.') return false;
    }
    return true;
}

// At most five digits, so the value cannot overflow before the range check; "0" and "65536" are
// rejected.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

DsnError error(std::string_view what) { return DsnError{std::string(what)}; }

}  // namespace

recorder_core::Result<Dsn, DsnError> Dsn::parse(std::string_view text) {
    // Any space or control byte rejects the whole text, before anything else is parsed.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return Err(error("espace ou caractère de contrôle dans la DSN"));
    }
    Dsn dsn;
    dsn.text = std::string(text);

    // The scheme is matched case-insensitively and stored lowercased.
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos) return Err(error("DSN sans schéma (http:// ou https:// attendu)"));
    dsn.scheme = recorder_core::text::ascii_lowercase(text.substr(0, sep));
    if (dsn.scheme != "http" && dsn.scheme != "https") {
        return Err(error("schéma de DSN non pris en charge (http ou https attendu)"));
    }
    std::string_view rest = text.substr(sep + 3);
    // Query and fragment are dropped before the authority and path are split.
    rest = rest.substr(0, rest.find_first_of("?#"));

    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    // The last '@' ends the user info. The first ':' in it separates the key from an optional
    // secret, and "k:" leaves no secret.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return Err(error("clé publique absente de la DSN"));
    const std::string_view user_info = authority.substr(0, at);
    const std::size_t colon = user_info.find(':');
    dsn.public_key = std::string(user_info.substr(0, colon));
    if (dsn.public_key.empty()) return Err(error("clé publique absente de la DSN"));
    if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
        dsn.secret_key = std::string(user_info.substr(colon + 1));
    }

    std::string_view host_port = authority.substr(at + 1);
    std::string_view port_text;
    bool has_port = false;
    // A bracketed host keeps its brackets. Text after ']' must be ':' and a port; anything else is
    // rejected.
    if (!host_port.empty() && host_port.front() == '[') {
        const std::size_t close = host_port.find(']');
        if (close == std::string_view::npos || !valid_ipv6_literal(host_port.substr(1, close - 1))) {
            return Err(error("hôte de la DSN invalide"));
        }
        dsn.host = std::string(host_port.substr(0, close + 1));
        const std::string_view after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Err(error("hôte de la DSN invalide"));
            has_port = true;
            port_text = after.substr(1);
        }
    } else {
        // The last ':' splits off the port, so "h:" gives an empty port text, which parse_port
        // rejects.
        const std::size_t port_colon = host_port.rfind(':');
        dsn.host = std::string(host_port.substr(0, port_colon));
        if (port_colon != std::string_view::npos) {
            has_port = true;
            port_text = host_port.substr(port_colon + 1);
        }
        if (!dsn.host.empty() && !valid_host_name(dsn.host)) return Err(error("hôte de la DSN invalide"));
    }
    if (dsn.host.empty()) return Err(error("hôte absent de la DSN"));
    if (has_port) {
        dsn.port = parse_port(port_text);
        if (!dsn.port) return Err(error("port de la DSN invalide"));
    }

    // The path must contain a '/' and not end with one. The part up to and including the last '/'
    // is the prefix, and the rest is the project id.
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos || last + 1 == path.size()) {
        return Err(error("identifiant de projet absent de la DSN"));
    }
    dsn.path = std::string(path.substr(0, last + 1));
    dsn.project_id = std::string(path.substr(last + 1));
    return dsn;
}

std::string Dsn::envelope_url() const {
    // The port appears only when the DSN gave one.
    const std::string port_part = port ? fmt::format(":{}", *port) : std::string{};
    return fmt::format("{}://{}{}{}api/{}/envelope/", scheme, host, port_part, path, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
    std::string value = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
    // The secret is added only when one was present.
    if (secret_key) value += fmt::format(", sentry_secret={}", *secret_key);
    return value;
}

}  // namespace lumenta::crash_report
