/*
 * Keeps the process-wide report client: a Client holds the scope (user, breadcrumbs) under one
 * mutex, turns captured events into envelopes and hands them to one sending thread through a
 * bounded channel. Each scope change rebuilds the crash head and publishes it to crash capture, so
 * a crash writes the current user and breadcrumbs. The installed client sits in a shared pointer
 * behind its own mutex, and the free functions reach it there. A Guard owns its lifetime. Closing
 * uninstalls crash capture, stops new queueing, sets the flush deadline, drops the sender, joins
 * the thread and only then frees the transport.
 */
#include "lumenta/crash_report/client.hpp"

#include <unistd.h>

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "lumenta/crash_report/crash_capture.hpp"
#include "lumenta/crash_report/transport.hpp"
#include "recorder_core/channel.hpp"
#include "recorder_core/owned_thread.hpp"
#include "recorder_core/text.hpp"
#include "recorder_core/thread_name.hpp"

namespace lumenta::crash_report {
namespace fs = std::filesystem;
namespace log = recorder_core::log;
namespace channel = recorder_core::channel;

// The name goes out under the "username" key; see user_json.
struct User {
    std::string id;
    std::string name;
};

// Members from mutex_ down are guarded by mutex_, and every method ending in _locked expects the
// caller to hold it.
class Client {
public:
    explicit Client(Options options);
    ~Client() { close(); }

    // Starts the sending thread, queues what earlier runs left and installs crash capture.
    bool start();
    void close();

    void set_user(std::optional<User> user);
    void add_breadcrumb(Json crumb);
    // Completes the event with the scope, runs the before-send hook and queues it.
    void capture(Json event);

private:
    // A queued envelope; crash_file is set only for reports read back from the crash folder.
    struct Outgoing {
        std::string envelope;
        std::optional<fs::path> crash_file;  // removed once the server has it
    };

    void run(channel::Receiver<Outgoing> queue);
    void queue_locked(Outgoing item);
    void queue_left_over();
    // The report a crash would write now, without its closing brace.
    std::string crash_head_locked(const std::string& event_id) const;
    void publish_crash_head_locked();

    // Fixed at construction and read without the lock.
    Options options_;
    Json base_;              // what every report carries whatever the scope
    std::string base_head_;  // base_ serialised, without its closing brace
    std::unique_ptr<Transport> transport_;  // released on close: no connection outlives the client

    // Guards the scope, the sender and both flags; the crash-capture calls in this file are made
    // while it is held.
    std::mutex mutex_;
    std::optional<User> user_;
    // Kept alongside breadcrumb_texts_ with equal length, so index i of both is the same crumb.
    std::deque<Json> breadcrumbs_;
    std::deque<std::string> breadcrumb_texts_;  // the same, serialised for crash reports
    channel::Sender<Outgoing> sender_;
    bool closed_ = false;
    bool capturing_crashes_ = false;
    recorder_core::OwnedThread thread_;
};

namespace {

// The single installed client; init refuses a second one while this is set.
std::mutex installed_mutex;
std::shared_ptr<Client> installed_client;

std::shared_ptr<Client> installed() {
    std::lock_guard lock(installed_mutex);
    return installed_client;
}

// Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is
// truncated; on failure the report simply carries no server_name.
std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

Json user_json(const User& user) { return {{"id", user.id}, {"username", user.name}}; }

// Holds its own shared pointer, so the Client object outlives a closed Guard; calls made after
// that are dropped by the closed_ checks.
class LogLayer final : public log::Layer {
public:
    explicit LogLayer(std::shared_ptr<Client> client) : client_(std::move(client)) {}

    void on_event(const log::Event& event) override {
        switch (event.level) {
            case log::Level::Error: client_->capture(event_from_log(event)); break;
            case log::Level::Warn:
            case log::Level::Info: client_->add_breadcrumb(breadcrumb_from_log(event)); break;
            default: break;
        }
    }

private:
    std::shared_ptr<Client> client_;
};

}  // namespace

// The transport gets the envelope URL, the auth header and the "SDK_NAME/version" client string
// built from the same options.
Client::Client(Options options)
    : options_(std::move(options)),
      transport_(std::make_unique<Transport>(
          options_.dsn.envelope_url(), options_.dsn.auth_header(std::string(SDK_NAME) + "/" + options_.sdk_version),
          std::string(SDK_NAME) + "/" + options_.sdk_version)) {
    base_ = {
        {"platform", PLATFORM},
        {"release", options_.release},
        {"environment", options_.environment},
        {"contexts", system_contexts()},
        {"sdk", {{"name", SDK_NAME}, {"version", options_.sdk_version}}},
    };
    if (std::string host = host_name(); !host.empty()) base_["server_name"] = host;
    // A serialised object ends with '}', so popping it leaves a head that later fields can be
    // appended to.
    base_head_ = dump(base_);
    base_head_.pop_back();
}

// The thread is started before the sender is stored, and the lambda captures this; the thread ends
// only once every sender is dropped.
bool Client::start() {
    if (!transport_->valid()) return false;
    auto [sender, receiver] = channel::bounded<Outgoing>(options_.queue_capacity);
    auto started = recorder_core::OwnedThread::start(
        "crash-report", [this, receiver = std::move(receiver)]() mutable { run(std::move(receiver)); });
    if (!started.ok()) return false;
    thread_ = std::move(started).value();
    // Left-over reports are queued and the first crash head is built under the lock, matching what
    // crash capture expects of its callers.
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
    if (options_.crash_folder) {
        queue_left_over();
        const std::string id = new_event_id();
        // False when the folder cannot be made, and publishing then stays off.
        capturing_crashes_ = crash_capture::install(*options_.crash_folder, crash_head_locked(id), id);
    }
    return true;
}

// Idempotent through closed_. Moving the sender out under the lock means a later queue_locked sees
// closed_ and never touches it.
void Client::close() {
    channel::Sender<Outgoing> sender;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        if (capturing_crashes_) crash_capture::uninstall();
        capturing_crashes_ = false;
        sender = std::move(sender_);
    }
    // Set before the sender is dropped so the drain loop can start skipping posts once the limit
    // passes.
    transport_->give_up_at(Transport::Clock::now() + options_.flush_limit);
    // Dropping the last sender lets the thread drain the queue and stop.
    sender = {};
    thread_.join();
    // Freed only after join, because the thread uses the transport.
    transport_.reset();
}

// recv yields nothing once every sender is dropped and the queue is empty, which ends the loop.
void Client::run(channel::Receiver<Outgoing> queue) {
    recorder_core::set_current_thread_name("crash-report");
    while (auto item = queue.recv()) {
        if (transport_->given_up()) continue;  // past the flush limit: what is left is dropped
        const auto outcome = transport_->post(item->envelope);
        // A crash file is deleted for any outcome except Failed, so a failed post leaves it for
        // the next start.
        if (item->crash_file && outcome != Transport::Outcome::Failed) {
            std::error_code ec;
            fs::remove(*item->crash_file, ec);
        }
    }
}

// The result of try_send is ignored: a full queue loses the item.
void Client::queue_locked(Outgoing item) {
    if (closed_) return;
    sender_.try_send(std::move(item));  // a full queue drops the report rather than wait
}

// Runs under the lock from start. Files that do not read back as a JSON object are deleted instead
// of sent.
void Client::queue_left_over() {
    for (const fs::path& file : crash_capture::left_over(*options_.crash_folder, options_.max_left_over)) {
        auto report = crash_capture::read_report(file);
        if (!report) {
            std::error_code ec;
            fs::remove(file, ec);
            continue;
        }
        // The report keeps the user and breadcrumbs of the run that crashed.
        if (!report->contains("event_id") || !(*report)["event_id"].is_string() ||
            !is_event_id((*report)["event_id"].get<std::string>())) {
            (*report)["event_id"] = new_event_id();
        }
        // These reports were written by a signal handler without the hook, so it runs here before
        // sending.
        if (options_.before_send) options_.before_send(*report);
        queue_locked({envelope(*report, options_.dsn, std::chrono::system_clock::now()), file});
    }
}

// For example, with one user and crumbs a and b this yields the base head, then the event_id
// field, the user field and a breadcrumbs object holding [a,b], still without the closing brace.
// Crumbs are stored pre-serialised, so none is dumped again here.
std::string Client::crash_head_locked(const std::string& event_id) const {
    std::string head = base_head_;
    head += ",\"event_id\":\"" + event_id + "\"";
    if (user_) head += ",\"user\":" + dump(user_json(*user_));
    head += ",\"breadcrumbs\":{\"values\":[";
    for (std::size_t i = 0; i < breadcrumb_texts_.size(); ++i) {
        if (i != 0) head += ',';
        head += breadcrumb_texts_[i];
    }
    head += "]}";
    return head;
}

// Every publish takes a fresh event id, so each new head gets its own report file name.
void Client::publish_crash_head_locked() {
    if (!capturing_crashes_) return;
    const std::string id = new_event_id();
    crash_capture::publish(crash_head_locked(id), id);
}

void Client::set_user(std::optional<User> user) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    user_ = std::move(user);
    publish_crash_head_locked();
}

// Serialising before taking the lock keeps the locked part short. A limit of zero turns
// breadcrumbs off.
void Client::add_breadcrumb(Json crumb) {
    std::string text = dump(crumb);
    std::lock_guard lock(mutex_);
    if (closed_ || options_.max_breadcrumbs == 0) return;
    // With the default limit of 100, the 101st crumb evicts the oldest from both deques so they
    // stay aligned.
    if (breadcrumbs_.size() >= options_.max_breadcrumbs) {
        breadcrumbs_.pop_front();
        breadcrumb_texts_.pop_front();
    }
    breadcrumbs_.push_back(std::move(crumb));
    breadcrumb_texts_.push_back(std::move(text));
    publish_crash_head_locked();
}

// Base keys fill only what the event lacks, so its own fields win, while user and breadcrumbs
// overwrite whatever it carried.
void Client::capture(Json event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        for (const auto& [key, value] : base_.items()) {
            if (!event.contains(key)) event[key] = value;
        }
        if (!event.contains("event_id")) event["event_id"] = new_event_id();
        if (user_) event["user"] = user_json(*user_);
        if (!breadcrumbs_.empty()) {
            Json values = Json::array();
            for (const auto& crumb : breadcrumbs_) values.push_back(crumb);
            event["breadcrumbs"] = {{"values", std::move(values)}};
        }
    }
    // Timestamp, hook and envelope run outside the lock; queue_locked rechecks closed_ because
    // close may have run meanwhile.
    if (!event.contains("timestamp")) event["timestamp"] = timestamp(std::chrono::system_clock::now());
    if (options_.before_send) options_.before_send(event);
    std::string body = envelope(event, options_.dsn, std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    queue_locked({std::move(body), std::nullopt});
}

Guard::Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
Guard::Guard(Guard&& other) noexcept = default;
// Closes the client this guard already holds before taking over the other's.
Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        close();
        client_ = std::move(other.client_);
    }
    return *this;
}
Guard::~Guard() { close(); }

// Clears the installed pointer first, so the free functions stop reaching the client before it is
// closed.
void Guard::close() {
    if (!client_) return;
    {
        std::lock_guard lock(installed_mutex);
        if (installed_client == client_) installed_client.reset();
    }
    client_->close();
    client_.reset();
}

// Null once the guard is closed or moved from.
std::shared_ptr<log::Layer> Guard::log_layer() const {
    if (!client_) return nullptr;
    return std::make_shared<LogLayer>(client_);
}

// installed_mutex is held across the whole check, start and store, so two concurrent calls cannot
// both install. A client that fails to start is destroyed here, and its destructor closes it.
std::optional<Guard> init(Options options) {
    std::lock_guard lock(installed_mutex);
    if (installed_client) return std::nullopt;
    auto client = std::make_shared<Client>(std::move(options));
    if (!client->start()) return std::nullopt;
    installed_client = client;
    return Guard(std::move(client));
}

// A value that is not UTF-8 counts as blank. A non-blank value is parsed untrimmed, so surrounding
// spaces make it invalid.
StartUp init_from_env(std::string_view version, const std::optional<fs::path>& home) {
    const char* raw = std::getenv(DSN_VARIABLE);
    const std::string value = raw != nullptr && recorder_core::text::is_valid_utf8(raw) ? raw : "";
    if (recorder_core::text::trim(value).empty()) return {};
    auto dsn = Dsn::parse(value);
    if (!dsn) return {std::nullopt, dsn.error()};
    Options options;
    options.dsn = std::move(*dsn);
    options.release = release_name(version);
    options.sdk_version = std::string(version);
    options.before_send = make_before_send(home);
    options.crash_folder = crash_capture::default_folder();
    // When init refuses, the result holds neither a guard nor an error.
    return {init(std::move(options)), std::nullopt};
}

// Without an installed client this does nothing.
void set_user(std::string id, std::string name) {
    if (auto client = installed()) client->set_user(User{std::move(id), std::move(name)});
}

void clear_user() {
    if (auto client = installed()) client->set_user(std::nullopt);
}

}  // namespace lumenta::crash_report
