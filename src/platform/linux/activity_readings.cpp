#include "platform/activity_readings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/screensaver.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/unique_fd.h"

#include "platform/child_process.h"
#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

std::optional<double> X11InputIdleTime::idleSeconds() {
    if (!display_) return std::nullopt;
    const auto connection = display_->connection();
    if (!connection || !connection->hasExtension(&xcb_screensaver_id)) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_screensaver_query_info_reply(
        connection->get(), xcb_screensaver_query_info(connection->get(), connection->screen()->root), &error);
    std::free(error);
    if (reply == nullptr) return std::nullopt;
    const double seconds = static_cast<double>(reply->ms_since_user_input) / 1000.0;
    std::free(reply);
    return seconds;
}

namespace {

std::optional<std::string> run(const std::string& pactl, const std::vector<std::string>& environment,
                               std::vector<std::string> arguments, std::chrono::milliseconds limit) {
    SpawnSpec spec;
    spec.executable = pactl;
    spec.arguments = std::move(arguments);
    spec.environment = environment;
    const auto result = runCommand(spec, limit, 64 * 1024);
    if (!result || result->exitCode != 0) return std::nullopt;
    return result->output;
}

// Without the line end and spaces after the text.
std::string_view withoutTrailingSpace(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

struct SinkReading {
    bool answered = false;  // a server named its default sink
    std::optional<bool> running;
};

SinkReading readSink(const std::string& pactl, const std::vector<std::string>& environment,
                     std::chrono::milliseconds limit) {
    const auto defaultSink = run(pactl, environment, {"get-default-sink"}, limit);
    if (!defaultSink) return {};
    const std::string_view name = withoutTrailingSpace(*defaultSink);
    if (name.empty()) return {true, std::nullopt};
    const auto sinks = run(pactl, environment, {"list", "short", "sinks"}, limit);
    if (!sinks) return {true, std::nullopt};
    // Lines: index, name, driver, sample format, state (tab-separated).
    std::string_view rest = *sinks;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::vector<std::string_view> columns;
        for (std::size_t start = 0;;) {
            const auto tab = line.find('\t', start);
            columns.push_back(withoutTrailingSpace(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (columns.size() < 5 || columns[1] != name) continue;
        return {true, columns[4] == "RUNNING"};
    }
    return {true, std::nullopt};
}

// Whether something listens on the Unix socket at `path` (a connection is made and dropped).
bool acceptsConnections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const core::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    // A full backlog still means a listener.
    return result == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

std::optional<bool> readPactlSinkRunning(const std::string& pactl, const std::vector<std::string>& environment,
                                         std::chrono::milliseconds limit) {
    return readSink(pactl, environment, limit).running;
}

// ---- The watcher ----

void runPactlWatch(PactlWatchSteps& steps) {
    using Woken = PactlWatchSteps::Woken;
    auto backOff = kPactlFirstBackOff;
    const auto later = [&] { backOff = std::min(backOff * 2, kPactlLastBackOff); };
    // Once pactl reached a server that the socket check cannot see, only the back-off paces it.
    bool socketTells = true;
    for (;;) {
        const auto before = steps.serverListening();
        const auto subscription = steps.subscribe();
        if (subscription.reachedServer && before == false && steps.serverListening() == false) socketTells = false;
        if (subscription.delivered) backOff = kPactlFirstBackOff;
        else later();
        for (;;) {
            const auto woken = steps.wait(backOff);
            if (woken == Woken::stopped) return;
            const auto listening = socketTells ? steps.serverListening() : std::nullopt;
            if (!listening || *listening) break;
            // No server: checking its socket costs no child, and its appearance wakes the wait.
            if (woken == Woken::timedOut) later();
        }
    }
}

struct PactlAudioOutputState::Watch final : PactlWatchSteps {
    std::string pactl;
    std::vector<std::string> environment;
    std::chrono::milliseconds limit;
    std::string runtimeDir;  // where the server's socket lives; empty: it cannot be checked
    std::atomic<int> answer{-1};  // -1 none, 0 not running, 1 running
    std::atomic<bool> stopping{false};
    core::UniqueFd wakeRead, wakeWrite;  // a byte on it ends the thread's waits
    core::UniqueFd inotify;  // the runtime folder and its "pulse" folder, for the socket appearing
    int runtimeWatch = -1, pulseWatch = -1;
    std::thread thread;

    bool refresh() {
        const auto reading = readSink(pactl, environment, limit);
        answer = reading.running ? int(*reading.running) : -1;
        return reading.answered;
    }

    // Waits up to `timeout` ms (-1: forever) for `fd` or the stop byte; true when `fd` is readable.
    bool waitFor(int fd, int timeout) {
        pollfd fds[2] = {{wakeRead.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        const nfds_t count = fd < 0 ? 1 : 2;
        for (;;) {
            const int ready = ::poll(fds, count, timeout);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || fds[0].revents != 0) return false;
            return count == 2 && fds[1].revents != 0;
        }
    }

    void watchPulseFolder() {
        if (inotify && pulseWatch < 0)
            pulseWatch = ::inotify_add_watch(inotify.get(), (runtimeDir + "/pulse").c_str(),
                                             IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR);
    }

    void watchSocket() {
        if (runtimeDir.empty()) return;
        inotify = core::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify) return;
        runtimeWatch = ::inotify_add_watch(inotify.get(), runtimeDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        watchPulseFolder();
    }

    // Reads the queued notices; true when one may concern the socket.
    bool socketNotices() {
        alignas(inotify_event) char buffer[4096];
        bool concerned = false;
        for (;;) {
            const ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
                if (event->mask & IN_Q_OVERFLOW) concerned = true;
                if (event->wd == pulseWatch && (event->mask & IN_IGNORED)) pulseWatch = -1;
                else if (event->wd == runtimeWatch && name == "pulse") {
                    watchPulseFolder();  // the socket may be in it already
                    concerned = true;
                } else if (event->wd == pulseWatch && name == "native") concerned = true;
            }
        }
        return concerned;
    }

    Woken wait(std::chrono::milliseconds span) override {
        const auto deadline = std::chrono::steady_clock::now() + span;
        for (;;) {
            if (stopping) return Woken::stopped;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Woken::timedOut;
            if (!waitFor(inotify ? inotify.get() : -1, int(left.count()))) continue;
            if (socketNotices()) return Woken::socketChanged;
        }
    }

    std::optional<bool> serverListening() override {
        if (runtimeDir.empty()) return std::nullopt;
        // Where libpulse looks when nothing else is configured: the user's server, then the system's.
        return acceptsConnections(runtimeDir + "/pulse/native") || acceptsConnections("/var/run/pulse/native");
    }

    Subscription subscribe() override {
        Subscription result;
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
        core::UniqueFd readEnd(pipeFds[0]);
        core::UniqueFd writeEnd(pipeFds[1]);
        SpawnSpec spec;
        spec.executable = pactl;
        spec.arguments = {"subscribe"};
        spec.environment = environment;
        spec.standardOutput = writeEnd.get();
        const auto pid = spawnProcess(spec);
        writeEnd = core::UniqueFd();
        result.reachedServer = refresh();
        if (!pid) return result;
        bool changed = false;
        std::string pending;
        char buffer[4096];
        for (;;) {
            // A burst of events is read whole before the one re-read it calls for.
            if (!waitFor(readEnd.get(), changed ? 0 : -1)) {
                if (stopping || !changed) break;
                result.reachedServer |= refresh();
                changed = false;
                continue;
            }
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, std::size_t(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string_view line(pending.data(), end);
                if (line.find(" on sink #") != std::string_view::npos || line.find(" on server") != std::string_view::npos) {
                    changed = true;
                    result.delivered = true;
                }
            }
            if (pending.size() > sizeof buffer) pending.clear();
        }
        ::kill(*pid, SIGTERM);
        waitForExitCode(*pid);
        // Without a subscription nothing keeps the answer current: none until the next one reads.
        if (!stopping) answer = -1;
        return result;
    }

    void run() {
        watchSocket();
        runPactlWatch(*this);
    }
};

PactlAudioOutputState::PactlAudioOutputState(std::string pactl, std::vector<std::string> environment,
                                             std::chrono::milliseconds limit)
    : watch_(std::make_unique<Watch>()) {
    watch_->pactl = std::move(pactl);
    watch_->environment = std::move(environment);
    watch_->limit = limit;
    for (const auto& entry : watch_->environment)
        if (entry.starts_with("XDG_RUNTIME_DIR=") && entry.size() > 16) watch_->runtimeDir = entry.substr(16);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;  // no watcher: the answer stays none
    watch_->wakeRead = core::UniqueFd(pipeFds[0]);
    watch_->wakeWrite = core::UniqueFd(pipeFds[1]);
    watch_->thread = std::thread([watch = watch_.get()] { watch->run(); });
}

PactlAudioOutputState::~PactlAudioOutputState() {
    if (!watch_->thread.joinable()) return;
    watch_->stopping = true;
    const char byte = 1;
    while (::write(watch_->wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    watch_->thread.join();
}

std::optional<bool> PactlAudioOutputState::isRunning() {
    const int answer = watch_->answer.load();
    if (answer < 0) return std::nullopt;
    return answer == 1;
}

}  // namespace vantorel::platform
