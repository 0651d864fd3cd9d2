#pragma once
// Test fixture: the stand-in Korvala service (tools/standin) in a child process for one test.
// It runs `node $LUMENTA_TEST_ROOT/tools/standin/server.js --port 0` (the source tree's copy when
// the variable is unset), reads the line with its addresses, and stops it on destruction. Build
// it on a thread that outlives it (the test's own): the service also ends with that thread, so
// that a test that dies leaves no service behind.
//
//     recorder_cloud::testing::Standin service;
//     auto user = service.create_user("ana");
//     recorder_cloud::api::Api api(service.api(), user.token);

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder_cloud/config.hpp"
#include "recorder_cloud/http/agent.hpp"

namespace recorder_cloud::testing {

struct StandinUser {
    std::string id;
    std::string username;
    std::string token;
};

struct ControlReply {
    long status = 0;
    nlohmann::json body;  // null when the answer had no body
};

// The service's script: under LUMENTA_TEST_ROOT when set, else under the source tree.
std::filesystem::path standin_script();

class Standin {
public:
    // Starts the service; `extra_args` go after "--port 0" (e.g. "--clock-offset-ms", "5000").
    // Throws std::runtime_error when it cannot be started or prints no addresses.
    explicit Standin(std::vector<std::string> extra_args = {});
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    const std::string& api() const { return api_; }
    const std::string& web() const { return web_; }
    const std::string& control() const { return control_; }
    const std::string& tus() const { return tus_; }
    CloudConfig config() const { return CloudConfig{api_, web_}; }
    pid_t pid() const { return pid_; }

    // A request to the control interface; `path` after the control base ("/users", "/state" …).
    // Throws std::runtime_error when the service does not answer.
    ControlReply control_request(std::string_view method, std::string_view path,
                                 const std::optional<nlohmann::json>& body = std::nullopt);

    // The helpers below throw std::runtime_error on any status but the expected one.
    StandinUser create_user(std::string_view username);
    nlohmann::json state();
    nlohmann::json set_settings(const nlohmann::json& settings);
    nlohmann::json add_fault(const nlohmann::json& fault);
    void reset();

    // The last requests the service received (the state's "requests").
    nlohmann::json requests() { return state().at("requests"); }

    // Kills the service at once (SIGKILL): its addresses refuse connections until `restart`.
    void kill();
    // Starts it again on the same port, with the same arguments and none of its former state.
    void restart();

private:
    void launch(const std::vector<std::string>& port_args);
    void stop();

    std::vector<std::string> extra_args_;

    pid_t pid_ = -1;
    std::string api_;
    std::string web_;
    std::string control_;
    std::string tus_;
    http::Agent agent_;
};

}  // namespace recorder_cloud::testing
