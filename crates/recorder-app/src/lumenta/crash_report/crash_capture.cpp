/*
 * Writes a crash report from inside a fatal-signal or terminate handler. Ordinary code prepares a
 * Snapshot ahead of time: the report head plus its part and final paths. It publishes the snapshot
 * through an atomic pointer, so the handler does no allocation or formatting of its own. The first
 * crashing thread appends the exception, level and time to the part file with raw write calls,
 * syncs it and renames it to the final name; other crashing threads wait. install must come before
 * publish, and uninstall restores the earlier handlers, terminate function and alternate stack.
 * left_over and read_report collect those files on the next start.
 */
#include "lumenta/crash_report/crash_capture.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "lumenta/crash_report/event.hpp"

namespace lumenta::crash_report::crash_capture {
namespace fs = std::filesystem;

namespace {

// Everything a handler reads is prepared here beforehand and never changed once published.
struct Snapshot {
    // Stored as std::string so the handler only needs c_str(), with no allocation.
    std::string head;
    std::string part_path;
    std::string report_path;
};

struct FatalSignal {
    int number;
    const char* name;
    const char* description;
};

// Handlers look up a signal by linear search here, and previous_actions uses the same indexes.
constexpr FatalSignal FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGFPE, "SIGFPE", "Floating point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
    {SIGTRAP, "SIGTRAP", "Trace/breakpoint trap"},
    {SIGSYS, "SIGSYS", "Bad system call"},
};
constexpr std::size_t SIGNAL_COUNT = std::size(FATAL_SIGNALS);

// The crash-report client's process-wide state, shared with the handlers.
std::atomic<Snapshot*> current_snapshot{nullptr};
// Set by the first thread to crash; any later thread sees true from exchange and does not write.
std::atomic<bool> crashing{false};
// Set when the writer finishes, even if nothing was written, to release waiting threads.
std::atomic<bool> report_written{false};
// Lets a crash inside the writing thread, such as the SIGABRT from on_terminate's abort, return at
// once instead of waiting on itself.
std::atomic<long> writer_thread{0};
// A plain bool: only install, publish and uninstall touch it, and the client serialises those.
bool handlers_installed = false;
std::string report_folder;
struct sigaction previous_actions[SIGNAL_COUNT];
std::terminate_handler previous_terminate = nullptr;
stack_t previous_stack{};
// 64 KiB of static storage, so a handler can still run after a stack overflow on the installing
// thread.
alignas(16) char alternate_stack[64 * 1024];

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// Retries on EINTR and continues after short writes; any other error abandons the rest silently,
// since a handler has nothing else to do.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// Digits are collected backwards and then reversed, with zeros padded up to min_digits. For
// example, 45 with min_digits 3 becomes "045". 24 bytes covers the 20 digits of the largest 64-bit
// value.
void write_unsigned(int fd, unsigned long long value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < min_digits);
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    write_all(fd, out, static_cast<std::size_t>(n));
}

// Completes the published report with the exception that `write_exception` writes, the fatal
// level and the time. Only the first crash of the process writes; a second thread crashing
// meanwhile waits (a few seconds at most) so that the process does not die mid-write.
template <class WriteException>
void write_report_once(WriteException&& write_exception) {
    const long self = thread_id();
    if (crashing.exchange(true)) {
        if (writer_thread.load() == self) return;  // crashed while writing: give up
        // 300 pauses of 10 ms cap the wait at about three seconds.
        for (int i = 0; i < 300 && !report_written.load(); ++i) {
            const timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
        return;
    }
    writer_thread.store(self);
    const Snapshot* snapshot = current_snapshot.load();
    if (snapshot != nullptr) {
        // O_TRUNC replaces any earlier part of the same id; mode 0600 keeps it to the owner.
        const int fd = ::open(snapshot->part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_all(fd, snapshot->head.data(), snapshot->head.size());
            write_text(fd, ",\"exception\":");
            write_exception(fd);
            write_text(fd, ",\"level\":\"fatal\",\"timestamp\":");
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            // Written as seconds.milliseconds; for example, tv_nsec 45,000,000 gives ".045" after
            // the seconds.
            write_unsigned(fd, static_cast<unsigned long long>(now.tv_sec));
            write_text(fd, ".");
            write_unsigned(fd, static_cast<unsigned long long>(now.tv_nsec / 1'000'000), 3);
            // This brace closes the object that the published head left open.
            write_text(fd, "}\n");
            ::fsync(fd);
            ::close(fd);
            ::rename(snapshot->part_path.c_str(), snapshot->report_path.c_str());
        }
    }
    report_written.store(true);
}

// errno is saved because the calls below may change it, and it is restored before the re-raise. A
// signal missing from the table is ignored.
void on_fatal_signal(int number, siginfo_t*, void*) {
    const int saved_errno = errno;
    std::size_t index = 0;
    while (index < SIGNAL_COUNT && FATAL_SIGNALS[index].number != number) ++index;
    if (index == SIGNAL_COUNT) return;
    const FatalSignal& sig = FATAL_SIGNALS[index];
    // Writes an exception list whose type is the signal's name, whose value is its description and
    // whose metadata holds its number.
    write_report_once([&](int fd) {
        write_text(fd, "{\"values\":[{\"type\":\"");
        write_text(fd, sig.name);
        write_text(fd, "\",\"value\":\"");
        write_text(fd, sig.description);
        write_text(fd, "\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"synthetic\":true,");
        write_text(fd, "\"meta\":{\"signal\":{\"number\":");
        write_unsigned(fd, static_cast<unsigned long long>(number));
        write_text(fd, ",\"name\":\"");
        write_text(fd, sig.name);
        write_text(fd, "\"}}}}]}");
    });
    // Hand the signal to whoever had it before (the default action ends the process): a fault
    // comes back when the instruction runs again, a sent or raised signal is raised again.
    ::sigaction(number, &previous_actions[index], nullptr);
    errno = saved_errno;
    ::raise(number);
}

// Falls back to the raw name when demangling fails; the buffer returned is released with free.
std::string demangled(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The exception std::terminate was called for, as the report's exception list.
std::string describe_current_exception() {
    // These defaults stand when there is no current exception. A thrown value that is not a
    // std::exception keeps its type but gets no value field.
    std::string type = "std::terminate";
    std::optional<std::string> value = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
        const std::type_info* info = abi::__cxa_current_exception_type();
        type = info != nullptr ? demangled(info->name()) : "exception";
        value.reset();
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            value = e.what();
        } catch (...) {
        }
    }
    Json exception = {{"type", type}, {"mechanism", {{"type", "terminate"}, {"handled", false}}}};
    if (value) exception["value"] = *value;
    return dump(Json{{"values", Json::array({exception})}});
}

// Describing the exception may throw, for example on allocation, so a fixed minimal list stands in
// then.
[[noreturn]] void on_terminate() {
    std::string exception;
    try {
        exception = describe_current_exception();
    } catch (...) {
        exception = R"({"values":[{"type":"std::terminate","mechanism":{"type":"terminate","handled":false}}]})";
    }
    write_report_once([&](int fd) { write_all(fd, exception.data(), exception.size()); });
    // The standard handler prints the exception and aborts; the abort finds the report written.
    if (previous_terminate != nullptr && previous_terminate != &on_terminate) previous_terminate();
    std::abort();
}

// While a crash is in progress the old snapshot is kept rather than deleted, because the writer
// may be reading it.
void replace_snapshot(Snapshot* fresh) {
    Snapshot* old = current_snapshot.exchange(fresh);
    // A handler that is running may still read the old one.
    if (!crashing.load()) delete old;
}

// Uses report_folder as set by install, so the paths follow the folder of the current
// installation.
Snapshot* make_snapshot(std::string head, const std::string& event_id) {
    auto* s = new Snapshot;
    s->head = std::move(head);
    s->part_path = (fs::path(report_folder) / (event_id + PART_SUFFIX)).string();
    s->report_path = (fs::path(report_folder) / (event_id + REPORT_SUFFIX)).string();
    return s;
}

// Deeper JSON than a report ever has would exhaust the stack of the recursive walks over it.
bool nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// A relative XDG_CACHE_HOME is ignored in favour of HOME, and an empty HOME counts as unset.
std::optional<fs::path> default_folder() {
    fs::path cache;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
        cache = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        cache = fs::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    return cache / "Korvala Companion" / "crash-reports";
}

// A second install while installed returns false. An existing folder is fine, but a path that is
// not a directory fails.
bool install(const fs::path& folder, std::string head, const std::string& event_id) {
    if (handlers_installed) return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return false;
    // Reports hold log lines and paths: keep them to the user.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    report_folder = folder.string();
    // The snapshot is published before any handler is installed, so a handler never starts without
    // one.
    replace_snapshot(make_snapshot(std::move(head), event_id));

    // A stack overflow leaves no stack to run the handler on: give the installing (main) thread
    // a spare one.
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, &previous_stack);

    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    // No SA_RESETHAND: on_fatal_signal puts the earlier action back itself before re-raising.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) ::sigaction(FATAL_SIGNALS[i].number, &action, &previous_actions[i]);
    previous_terminate = std::set_terminate(&on_terminate);
    handlers_installed = true;
    return true;
}

void publish(std::string head, const std::string& event_id) {
    if (!handlers_installed) return;
    replace_snapshot(make_snapshot(std::move(head), event_id));
}

// Does nothing unless installed. The snapshot is cleared last, once no handler of this code
// remains.
void uninstall() {
    if (!handlers_installed) return;
    std::set_terminate(previous_terminate);
    for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) ::sigaction(FATAL_SIGNALS[i].number, &previous_actions[i], nullptr);
    stack_t ours{};
    // The earlier stack is restored only if ours is still set and not in use. An earlier state
    // without a stack becomes SS_DISABLE.
    if (::sigaltstack(nullptr, &ours) == 0 && ours.ss_sp == alternate_stack && !(ours.ss_flags & SS_ONSTACK)) {
        stack_t restore = previous_stack;
        if (restore.ss_sp == nullptr) restore.ss_flags = SS_DISABLE;
        ::sigaltstack(&restore, nullptr);
    }
    handlers_installed = false;
    replace_snapshot(nullptr);
}

std::vector<fs::path> left_over(const fs::path& folder, std::size_t keep) {
    struct Found {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Found> reports;
    std::error_code ec;
    // Part files younger than a minute are left alone; older ones are deleted as unfinished.
    const auto stale_before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    // Entries whose type or time cannot be read are skipped; a failing directory read stops the
    // scan.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        const auto time = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        if (ends_with(name, PART_SUFFIX)) {
            if (time < stale_before) fs::remove(it->path(), entry_ec);
        } else if (ends_with(name, REPORT_SUFFIX)) {
            reports.push_back({it->path(), time});
        }
    }
    // Ties in modification time are broken by path, so the order is deterministic.
    std::sort(reports.begin(), reports.end(), [](const Found& a, const Found& b) {
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    std::vector<fs::path> out;
    // For example, 25 reports with keep 20 remove the 5 oldest and return the other 20, oldest
    // first; keep 0 removes them all.
    const std::size_t drop = reports.size() > keep ? reports.size() - keep : 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (i < drop) {
            fs::remove(reports[i].path, ec);
        } else {
            out.push_back(reports[i].path);
        }
    }
    return out;
}

std::optional<Json> read_report(const fs::path& file) {
    // Files that are empty or larger than 1 MiB are rejected before reading.
    constexpr std::uintmax_t MAX_SIZE = 1 << 20;
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size == 0 || size > MAX_SIZE) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The depth check runs before parsing, so deeply nested text never reaches the recursive
    // parser.
    if (!in || nested_deeper_than(text.view(), 32)) return std::nullopt;
    // With exceptions off, a parse error yields a discarded value instead of throwing.
    Json report = Json::parse(text.view(), nullptr, false);
    if (report.is_discarded() || !report.is_object()) return std::nullopt;
    return report;
}

}  // namespace lumenta::crash_report::crash_capture
