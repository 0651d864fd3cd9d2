#pragma once
// The address reports go to: "{scheme}://{public_key}[:{secret}]@{host}[:{port}]{path}{project_id}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recorder_core/result.hpp"

namespace lumenta::crash_report {

struct DsnError {
    std::string text;
    const std::string& display() const { return text; }
};

struct Dsn {
    std::string scheme;  // "http" or "https", lower case
    std::string public_key;
    std::optional<std::string> secret_key;
    std::string host;  // an IPv6 address keeps its brackets
    std::optional<std::uint16_t> port;
    std::string path;  // "/" or "/prefix/": what comes before the project id
    std::string project_id;
    std::string text;  // as given

    // A query or fragment is ignored; white space or control characters anywhere make the DSN invalid.
    static recorder_core::Result<Dsn, DsnError> parse(std::string_view text);

    // Where envelopes are posted.
    std::string envelope_url() const;
    // The X-Sentry-Auth header value, naming the sending client ("name/version").
    std::string auth_header(std::string_view client) const;
};

}  // namespace lumenta::crash_report
