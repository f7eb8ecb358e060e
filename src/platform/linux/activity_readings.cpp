#include "platform/activity_readings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<bool> readPactlSinkRunning(const std::string& pactl, const std::vector<std::string>& environment,
                                         std::chrono::milliseconds limit) {
    const auto defaultSink = run(pactl, environment, {"get-default-sink"}, limit);
    if (!defaultSink) return std::nullopt;
    const std::string_view name = trimmed(*defaultSink);
    if (name.empty()) return std::nullopt;
    const auto sinks = run(pactl, environment, {"list", "short", "sinks"}, limit);
    if (!sinks) return std::nullopt;
    // Lines: index, name, driver, sample format, state (tab-separated).
    std::string_view rest = *sinks;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::vector<std::string_view> columns;
        for (std::size_t start = 0;;) {
            const auto tab = line.find('\t', start);
            columns.push_back(trimmed(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (columns.size() < 5 || columns[1] != name) continue;
        return columns[4] == "RUNNING";
    }
    return std::nullopt;
}

// ---- The watcher ----

struct PactlAudioOutputState::Watch {
    std::string pactl;
    std::vector<std::string> environment;
    std::chrono::milliseconds limit;
    std::atomic<int> answer{-1};  // -1 none, 0 not running, 1 running
    std::atomic<bool> stopping{false};
    core::UniqueFd wakeRead, wakeWrite;  // a byte on it ends the thread's waits
    std::thread thread;

    void refresh() {
        const auto running = readPactlSinkRunning(pactl, environment, limit);
        answer = running ? int(*running) : -1;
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

    // One subscription to its end; true when it delivered at least one event.
    bool subscribeOnce() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        core::UniqueFd readEnd(pipeFds[0]);
        core::UniqueFd writeEnd(pipeFds[1]);
        SpawnSpec spec;
        spec.executable = pactl;
        spec.arguments = {"subscribe"};
        spec.environment = environment;
        spec.standardOutput = writeEnd.get();
        const auto pid = spawnProcess(spec);
        writeEnd = core::UniqueFd();
        refresh();
        if (!pid) return false;
        bool delivered = false;
        bool changed = false;
        std::string pending;
        char buffer[4096];
        for (;;) {
            // A burst of events is read whole before the one re-read it calls for.
            if (!waitFor(readEnd.get(), changed ? 0 : -1)) {
                if (stopping || !changed) break;
                refresh();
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
                    delivered = true;
                }
            }
            if (pending.size() > sizeof buffer) pending.clear();
        }
        ::kill(*pid, SIGTERM);
        waitForExitCode(*pid);
        return delivered;
    }

    void run() {
        constexpr int kFirstBackOff = 1000, kLastBackOff = 60'000;
        int backOff = kFirstBackOff;
        while (!stopping) {
            const bool delivered = subscribeOnce();
            if (stopping) break;
            backOff = delivered ? kFirstBackOff : std::min(backOff * 2, kLastBackOff);
            waitFor(-1, backOff);
        }
    }
};

PactlAudioOutputState::PactlAudioOutputState(std::string pactl, std::vector<std::string> environment,
                                             std::chrono::milliseconds limit)
    : watch_(std::make_unique<Watch>()) {
    watch_->pactl = std::move(pactl);
    watch_->environment = std::move(environment);
    watch_->limit = limit;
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
