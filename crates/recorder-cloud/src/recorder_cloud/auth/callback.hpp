#pragma once
// The loopback callback of the browser sign-in: its request line and the answers to the browser.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace recorder_cloud::auth {

// The callback's query as (name, value) pairs, in order.
using CallbackParams = std::vector<std::pair<std::string, std::string>>;

// The parameters of a request line whose target begins with "/callback?", or nothing for any
// other target. Names are kept as written; values are decoded ('+' is a space, "%XX" a byte, any
// other '%' stays literal) and read as UTF-8 with invalid sequences replaced.
std::optional<CallbackParams> parse_callback(std::string_view request_line);

// The value of the first pair with that name.
std::optional<std::string> callback_param(const CallbackParams& params, std::string_view name);

// The whole HTTP answer carrying the success or failure page.
std::string page_response(bool success);

inline constexpr std::string_view NOT_FOUND_RESPONSE = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

}  // namespace recorder_cloud::auth
