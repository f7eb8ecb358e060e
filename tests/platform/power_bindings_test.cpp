// The default audio sink's state through a stand-in pactl: playing, idle, no such sink, no server;
// the watcher's restarts on virtual time; and the socket it waits on while no server listens.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/unique_fd.h"

#include "platform/activity_readings.h"
#include "support/temp_home.h"

namespace {

using vantorel::platform::PactlAudioOutputState;
using vantorel::platform::PactlWatchSteps;

class PactlStandIn {
public:
    PactlStandIn() {
        const auto dir = temp_.path().string();
        script_ = temp_.path() / "pactl";
        std::ofstream(script_) << "#!/bin/sh\n"
                               << "if [ \"$1\" = get-default-sink ]; then /bin/cat " << dir << "/default; exit $(/bin/cat "
                               << dir << "/status); fi\n"
                               << "if [ \"$1 $2 $3\" = \"list short sinks\" ]; then /bin/cat " << dir
                               << "/sinks; exit 0; fi\nexit 2\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    void answer(const std::string& defaultSink, const std::string& sinks, int status = 0) {
        std::ofstream(temp_.path() / "default") << defaultSink;
        std::ofstream(temp_.path() / "sinks") << sinks;
        std::ofstream(temp_.path() / "status") << status;
    }
    std::string path() const { return script_.string(); }

private:
    vantorel::testing::TempDir temp_;
    std::filesystem::path script_;
};

TEST(PactlAudioOutput, ReadsTheDefaultSinksState) {
    PactlStandIn pactl;
    const std::string sinks =
        "0\talsa_output.hdmi\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tRUNNING\n"
        "1\talsa_output.analog\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n";
    struct Case {
        std::string defaultSink;
        int status;
        std::optional<bool> expected;
    };
    const std::vector<Case> cases = {
        {"alsa_output.hdmi\n", 0, true},
        {"alsa_output.analog\n", 0, false},
        {"alsa_output.usb\n", 0, std::nullopt},
        {"\n", 0, std::nullopt},
        {"alsa_output.hdmi\n", 1, std::nullopt},  // no server
    };
    for (const auto& c : cases) {
        pactl.answer(c.defaultSink, sinks, c.status);
        EXPECT_EQ(vantorel::platform::readPactlSinkRunning(pactl.path(), {}, std::chrono::milliseconds(1000)),
                  c.expected)
            << c.defaultSink;
    }
}

TEST(PactlAudioOutput, NoPactlGivesNothing) {
    PactlAudioOutputState state("/nonexistent/pactl", {});
    EXPECT_EQ(state.isRunning(), std::nullopt);
}

// A server that is up over given spans of virtual time, as the watcher's loop sees it.
class ServerOnVirtualTime final : public PactlWatchSteps {
public:
    enum class Socket { checked, unknown, elsewhere };  // elsewhere: pactl finds a server the check misses
    struct Span {
        std::int64_t from, to;  // ms
    };
    std::vector<Span> up;
    Socket socket = Socket::checked;
    bool noticed = true;     // its socket appearing wakes the wait
    bool admits = true;      // pactl is let in while it is up
    std::int64_t end = 0;    // the watch stops here
    std::int64_t now = 0;
    std::vector<std::pair<std::int64_t, bool>> subscriptions;  // start, reached a server

    Subscription subscribe() override {
        const auto span = upAt(now);
        const bool reached = span && admits;
        subscriptions.emplace_back(now, reached);
        if (!reached) return {};
        now = std::min(span->to, end);  // it lasts while the server does
        return {true, true};
    }
    std::optional<bool> serverListening() override {
        if (socket == Socket::unknown) return std::nullopt;
        return socket == Socket::checked && upAt(now).has_value();
    }
    Woken wait(std::chrono::milliseconds limit) override {
        if (now >= end) return Woken::stopped;
        std::int64_t until = now + limit.count();
        for (const auto& span : up) {
            if (noticed && socket == Socket::checked && span.from > now && span.from <= until) {
                now = span.from;
                return Woken::socketChanged;
            }
        }
        now = std::min(until, end);
        return now >= end ? Woken::stopped : Woken::timedOut;
    }

private:
    std::optional<Span> upAt(std::int64_t t) const {
        for (const auto& span : up)
            if (t >= span.from && t < span.to) return span;
        return std::nullopt;
    }
};

TEST(PactlAudioOutput, WithoutAServerTheWatchRunsNoPactlAndAnAppearingServerIsReadAtOnce) {
    using Socket = ServerOnVirtualTime::Socket;
    constexpr std::int64_t kHour = 3'600'000, kDay = 24 * kHour;
    // At the 60 s ceiling a day holds 1,440 attempts; the doublings before it add a few.
    constexpr std::size_t kCeilingBound = 1 + kDay / 60'000 + 8;
    struct Case {
        const char* name;
        std::vector<ServerOnVirtualTime::Span> up;
        Socket socket;
        bool noticed, admits;
        std::size_t fewest, most;   // subscriptions over the day
        std::int64_t readWithin;    // ms from each span's start to a subscription that reached it
    };
    const std::vector<Case> cases = {
        {"no server", {}, Socket::checked, true, true, 1, 1, 0},
        {"no server, no runtime folder to check", {}, Socket::unknown, true, true, kCeilingBound - 16, kCeilingBound, 0},
        {"a socket that listens but refuses pactl", {{0, kDay}}, Socket::checked, true, false, kCeilingBound - 16,
         kCeilingBound, 0},
        {"a server starting after three hours", {{3 * kHour, kDay}}, Socket::checked, true, true, 2, 2, 0},
        {"a server whose socket appears unnoticed", {{3 * kHour, kDay}}, Socket::checked, false, true, 2, 2, 60'000},
        {"a server that stops and starts again", {{0, kHour}, {5 * kHour, kDay}}, Socket::checked, true, true, 2, 2, 0},
        {"a server the socket check cannot see", {{0, kHour}, {5 * kHour, kDay}}, Socket::elsewhere, true, true,
         4 * 60, 2 + 4 * 60 + 8, 60'000},
    };
    for (const auto& c : cases) {
        ServerOnVirtualTime server;
        server.up = c.up;
        server.socket = c.socket;
        server.noticed = c.noticed;
        server.admits = c.admits;
        server.end = kDay;
        vantorel::platform::runPactlWatch(server);
        EXPECT_GE(server.subscriptions.size(), c.fewest) << c.name;
        EXPECT_LE(server.subscriptions.size(), c.most) << c.name;
        for (const auto& span : c.up) {
            if (!c.admits) continue;
            const auto read = std::find_if(server.subscriptions.begin(), server.subscriptions.end(),
                                           [&](const auto& s) { return s.second && s.first >= span.from; });
            ASSERT_NE(read, server.subscriptions.end()) << c.name;
            EXPECT_LE(read->first - span.from, c.readWithin) << c.name;
        }
    }
}

// Reads one line the stand-in writes into a FIFO; empty when none comes within the limit.
std::string nextLine(int fifo, std::string& pending, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto end = pending.find('\n'); end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{fifo, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) <= 0) return {};
        char buffer[256];
        const ssize_t n = ::read(fifo, buffer, sizeof buffer);
        if (n > 0) pending.append(buffer, std::size_t(n));
    }
}

TEST(PactlAudioOutput, TheWatchWaitsForTheServersSocketAndReadsTheSinkOnceItListens) {
    vantorel::testing::TempDir temp;
    const auto dir = temp.path().string();
    const auto script = temp.path() / "pactl";
    // Answers only while something listens on the socket's path, as pactl would; tells each run,
    // after looking for the socket, so what the test does once it has read a run cannot change it.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "up=; [ -S \"$XDG_RUNTIME_DIR/pulse/native\" ] && up=1\n"
                          << "echo \"$1\" > " << dir << "/runs\n"
                          << "[ -n \"$up\" ] || exit 1\n"
                          << "case \"$1\" in\n"
                          << "subscribe) exec /bin/cat " << dir << "/events ;;\n"
                          << "get-default-sink) echo sink.A; exit 0 ;;\n"
                          << "list) /bin/printf '0\\tsink.A\\tmodule-null-sink.c\\ts16le 2ch 44100Hz\\tRUNNING\\n'; exit 0 ;;\n"
                          << "esac\nexit 2\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ASSERT_EQ(::mkfifo((temp.path() / "runs").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((temp.path() / "events").c_str(), 0600), 0);
    const vantorel::core::UniqueFd runs(::open((temp.path() / "runs").c_str(), O_RDWR | O_CLOEXEC));
    const vantorel::core::UniqueFd events(::open((temp.path() / "events").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(runs && events);
    const auto runtime = temp.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::string pending;
    using namespace std::chrono_literals;
    {
        PactlAudioOutputState state(script.string(), {"XDG_RUNTIME_DIR=" + runtime.string()});
        // The subscription and the first read run side by side: their order is not fixed.
        const auto nextRuns = [&](std::size_t count) {
            std::vector<std::string> lines;
            for (std::size_t i = 0; i < count; ++i) lines.push_back(nextLine(runs.get(), pending, 5s));
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        // The first subscription finds no server.
        EXPECT_EQ(nextRuns(2), (std::vector<std::string>{"get-default-sink", "subscribe"}));
        EXPECT_EQ(state.isRunning(), std::nullopt);

        // The server's folder, then its listening socket, appear.
        std::filesystem::create_directory(runtime / "pulse");
        const vantorel::core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = (runtime / "pulse" / "starting").string();
        ASSERT_LT(path.size() + 4, sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener.get(), 4), 0);
        std::filesystem::rename(path, runtime / "pulse" / "native");

        // No pactl ran in between; now one subscription, and the sink read.
        EXPECT_EQ(nextRuns(3), (std::vector<std::string>{"get-default-sink", "list", "subscribe"}));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (state.isRunning() != true && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_EQ(state.isRunning(), true);
    }
    // Once the server is read, nothing else ran.
    EXPECT_EQ(nextLine(runs.get(), pending, 0ms), "");
}

}  // namespace
